// The typed parameter store over the parameter dictionary "mail_dict".
#include "config/mail_conf.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "config/dict.h"
#include "util/msg.h"
#include "util/mymalloc.h"
#include "util/stringops.h"

namespace vorn {

// ---- Dictionary access ---------------------------------------------------

const char* mail_conf_lookup(const char* name) { return dict_lookup(CONFIG_DICT, name); }

const char* mail_conf_eval(const char* text) { return dict_eval(CONFIG_DICT, text, 1); }

// Null means the parameter is not set, which is what makes the getters use their default. A
// parameter set to empty text is not null.
const char* mail_conf_lookup_eval(const char* name) {
    const char* value = dict_lookup(CONFIG_DICT, name);
    return value ? dict_eval(CONFIG_DICT, value, 1) : nullptr;
}

void mail_conf_update(const char* name, const char* value) {
    dict_update(CONFIG_DICT, name, value);
}

// ---- Conversions ---------------------------------------------------------

// sscanf's "%d" silently wraps numbers beyond the int range; a value that
// does not fit must not become some other number.
static int mail_conf_int_fits(const char* strval) {
    // strtol reports overflow only through errno and does not clear it on success, so an old
    // ERANGE would reject a good number. The explicit int limits are needed where long is wider:
    // 3000000000 then converts without an error but exceeds INT_MAX.
    errno = 0;
    long value = strtol(strval, nullptr, 10);
    return errno != ERANGE && value >= INT_MIN && value <= INT_MAX;
}

// Returns 0 and leaves *intval alone when the parameter is not set, or 1 after storing a value;
// malformed text ends the process. The bool and time conversions follow the same contract.
int convert_mail_conf_int(const char* name, int* intval) {
    const char* strval = mail_conf_lookup_eval(name);
    if (strval == nullptr) return 0;
    int value;
    // Catches trailing text: "25" converts 1 item and passes, "25x" or "25 " converts 2, and text
    // without a leading number converts none, so those are fatal.
    char junk;
    if (sscanf(strval, "%d%c", &value, &junk) != 1 || !mail_conf_int_fits(strval))
        msg_fatal("bad numerical configuration: %s = %s", name, strval);
    *intval = value;
    return 1;
}

int convert_mail_conf_bool(const char* name, int* intval) {
    const char* strval = mail_conf_lookup_eval(name);
    if (strval == nullptr) return 0;
    // Case does not matter, so "Yes" is accepted, but "1" or "true" is fatal.
    if (strcasecmp(strval, "yes") == 0)
        *intval = 1;
    else if (strcasecmp(strval, "no") == 0)
        *intval = 0;
    else
        msg_fatal("bad boolean configuration: %s = %s", name, strval);
    return 1;
}

// Stores seconds. "2h" gives 2 * 3600 = 7200 whatever def_unit is; a bare "30" takes def_unit, so
// with 'm' it gives 30 * 60 = 1800.
int convert_mail_conf_time(const char* name, int* intval, int def_unit) {
    const char* strval = mail_conf_lookup_eval(name);
    if (strval == nullptr) return 0;
    int value;
    char unit;
    char junk;
    // The number of converted items tells the forms apart: "30" gives 1, "2h" gives 2. "2hx" and
    // "2 h" give 3 and "h" gives 0, which are all rejected.
    switch (sscanf(strval, "%d%c%c", &value, &unit, &junk)) {
        case 1:
            unit = (char)def_unit;
            break;
        case 2:
            break;
        default:
            msg_fatal("parameter %s: bad time unit: %s", name, strval);
    }
    // Wider than int, so that the product can be formed and then compared with the int range.
    // "5000w" is 5000 * 604800 = 3024000000, above INT_MAX, and ends the process.
    long long scale;
    switch (unit) {
        case 'w':
            scale = 7 * 24 * 3600;
            break;
        case 'd':
            scale = 24 * 3600;
            break;
        case 'h':
            scale = 3600;
            break;
        case 'm':
            scale = 60;
            break;
        case 's':
            scale = 1;
            break;
        // Unit letters are lower case only, so "2H" ends here. An unsuitable def_unit does too,
        // when the value has no unit of its own.
        default:
            msg_fatal("parameter %s: bad time unit: %s", name, strval);
    }
    // A number or product beyond the int range would silently wrap.
    long long seconds = (long long)value * scale;
    if (!mail_conf_int_fits(strval) || seconds < INT_MIN || seconds > INT_MAX)
        msg_fatal("parameter %s: time value out of range: %s", name, strval);
    *intval = (int)seconds;
    return 1;
}

// ---- Bound checks --------------------------------------------------------

void check_mail_conf_int(const char* name, int intval, int min, int max) {
    // A bound of 0 means no bound, here and in the two checks below. With min 0 a value of -5
    // passes; with min 1 it is fatal.
    if (min && intval < min) msg_fatal("invalid %s parameter value %d < %d", name, intval, min);
    if (max && intval > max) msg_fatal("invalid %s parameter value %d > %d", name, intval, max);
}

void check_mail_conf_str(const char* name, const char* strval, int min, int max) {
    size_t length = strlen(strval);
    // Capped before the cast, since a longer length could turn negative as an int and slip under
    // max.
    if (length > INT_MAX) length = INT_MAX;
    int len = (int)length;
    if (min && len < min) msg_fatal("bad string length %d < %d: %s = %s", len, min, name, strval);
    if (max && len > max) msg_fatal("bad string length %d > %d: %s = %s", len, max, name, strval);
}

// Value and bounds are all in seconds, whatever unit the parameter was written in.
void check_mail_conf_time(const char* name, int intval, int min, int max) {
    if (min && intval < min) msg_fatal("invalid %s: %d (min %d)", name, intval, min);
    if (max && intval > max) msg_fatal("invalid %s: %d (max %d)", name, intval, max);
}

// The unit is the first letter of the evaluated default, and it must also be the last character:
// "100s" gives 's'. "1h30m" panics inside the loop, and "100" falls through to the panic at the
// end.
int get_def_time_unit(const char* name, const char* defval) {
    for (const char* cp = mail_conf_eval(defval); *cp; cp++) {
        if (isalpha((unsigned char)*cp)) {
            if (cp[1] != 0)
                msg_panic("parameter %s: bad time unit in default value: %s", name, defval);
            return (unsigned char)*cp;
        }
    }
    msg_panic("parameter %s: missing time unit in default value: %s", name, defval);
}

// ---- Setters -------------------------------------------------------------

void set_mail_conf_str(const char* name, const char* value) { mail_conf_update(name, value); }

void set_mail_conf_int(const char* name, int value) {
    // Three digits per byte is more than enough, plus a sign and the terminator: a 4-byte int gets
    // 14 bytes, and "-2147483648" needs 12.
    char buf[sizeof(int) * 3 + 2];
    snprintf(buf, sizeof(buf), "%d", value);
    mail_conf_update(name, buf);
}

void set_mail_conf_bool(const char* name, int value) {
    mail_conf_update(name, value ? "yes" : "no");
}

void set_mail_conf_time(const char* name, const char* value) { mail_conf_update(name, value); }

// ---- Typed getters -------------------------------------------------------

char* get_mail_conf_str(const char* name, const char* defval, int min, int max) {
    const char* strval = mail_conf_lookup_eval(name);
    // An unset parameter is entered in the dictionary with its evaluated default, so later lookups
    // of the name find the value that is in use.
    if (strval == nullptr) {
        strval = mail_conf_eval(defval);
        mail_conf_update(name, strval);
    }
    // Applies to defaults as well, so a default outside its own bounds ends the process.
    check_mail_conf_str(name, strval, min, max);
    // The caller owns this heap copy; it stays valid when the dictionary entry changes.
    return mystrdup(strval);
}

char* get_mail_conf_str_fn(const char* name, const char* (*defval)(void), int min, int max) {
    const char* strval = mail_conf_lookup_eval(name);
    if (strval == nullptr) {
        // The default function is called only when the parameter is not set, so its cost or
        // failure does not touch a configured value.
        strval = mail_conf_eval(defval());
        mail_conf_update(name, strval);
    }
    check_mail_conf_str(name, strval, min, max);
    return mystrdup(strval);
}

int get_mail_conf_int(const char* name, int defval, int min, int max) {
    int intval;
    // The inner assignment matters: the conversion leaves intval unset when it returns 0, and the
    // bound check and return read it next.
    if (convert_mail_conf_int(name, &intval) == 0) set_mail_conf_int(name, intval = defval);
    check_mail_conf_int(name, intval, min, max);
    return intval;
}

int get_mail_conf_int_fn(const char* name, int (*defval)(void), int min, int max) {
    int intval;
    if (convert_mail_conf_int(name, &intval) == 0) set_mail_conf_int(name, intval = defval());
    check_mail_conf_int(name, intval, min, max);
    return intval;
}

int get_mail_conf_int2(const char* name_prefix, const char* name_suffix, int defval, int min,
                       int max) {
    // The joined name serves lookup, stored default and messages alike: "abc" and "_limit" act on
    // the parameter "abc_limit".
    char* name = concatenate(name_prefix, name_suffix, (char*)0);
    int intval = get_mail_conf_int(name, defval, min, max);
    myfree(name);
    return intval;
}

static int get_mail_conf_time_named(const char* myname, const char* name, const char* defval,
                                    int min, int max) {
    // The default supplies the unit for a bare number: with default "1h", a configured "30" means
    // 30 hours, or 108000 seconds. This runs before the lookup, so a default without a unit panics
    // even when the parameter is set.
    int def_unit = get_def_time_unit(name, defval);
    int intval;
    if (convert_mail_conf_time(name, &intval, def_unit) == 0) {
        // The default is stored as text and read back, so it goes through the same unit and range
        // checks as a configured value. Still finding nothing afterwards means that the store did
        // not work, hence the panic.
        set_mail_conf_time(name, defval);
        if (convert_mail_conf_time(name, &intval, def_unit) == 0)
            msg_panic("%s: parameter not found: %s", myname, name);
    }
    check_mail_conf_time(name, intval, min, max);
    return intval;
}

int get_mail_conf_time(const char* name, const char* defval, int min, int max) {
    return get_mail_conf_time_named("get_mail_conf_time", name, defval, min, max);
}

int get_mail_conf_time2(const char* name_prefix, const char* name_suffix, const char* defval,
                        int min, int max) {
    char* name = concatenate(name_prefix, name_suffix, (char*)0);
    int intval = get_mail_conf_time_named("get_mail_conf_time2", name, defval, min, max);
    myfree(name);
    return intval;
}

int get_mail_conf_bool(const char* name, int defval) {
    int intval;
    // The default is stored as "yes" or "no", the only forms that the conversion accepts on a
    // later read.
    if (convert_mail_conf_bool(name, &intval) == 0) set_mail_conf_bool(name, intval = defval);
    return intval;
}

int get_mail_conf_bool_fn(const char* name, int (*defval)(void)) {
    int intval;
    if (convert_mail_conf_bool(name, &intval) == 0) set_mail_conf_bool(name, intval = defval());
    return intval;
}

// ---- Table getters -------------------------------------------------------

void get_mail_conf_str_table(const CONFIG_STR_TABLE* table) {
    // The table ends at a null name. Entries are handled in order, so defaults stored for earlier
    // entries are already in the dictionary when later ones are evaluated.
    for (; table->name; table++) {
        // Allows the table to be read again without leaking the old string. A target must
        // therefore start as null or as a heap string, never a literal, and other copies of the
        // old pointer become invalid.
        if (*table->target) myfree(*table->target);
        *table->target = get_mail_conf_str(table->name, table->defval, table->min, table->max);
    }
}

void get_mail_conf_str_fn_table(const CONFIG_STR_FN_TABLE* table) {
    for (; table->name; table++) {
        // The same ownership rule holds for these targets.
        if (*table->target) myfree(*table->target);
        *table->target = get_mail_conf_str_fn(table->name, table->defval, table->min, table->max);
    }
}

void get_mail_conf_int_table(const CONFIG_INT_TABLE* table) {
    // The targets are plain ints, so repeated reads simply overwrite them.
    for (; table->name; table++)
        *table->target = get_mail_conf_int(table->name, table->defval, table->min, table->max);
}

void get_mail_conf_time_table(const CONFIG_TIME_TABLE* table) {
    // Targets receive seconds, and the unit for bare numbers is taken from each entry's own
    // default.
    for (; table->name; table++)
        *table->target = get_mail_conf_time(table->name, table->defval, table->min, table->max);
}

void get_mail_conf_bool_table(const CONFIG_BOOL_TABLE* table) {
    for (; table->name; table++) *table->target = get_mail_conf_bool(table->name, table->defval);
}

}  // namespace vorn
