// The typed parameter store: every parameter of a process lives as raw text
// in the "internal" table "mail_dict"; the getters expand $name references,
// convert, check bounds and write absent parameters' defaults back. A value
// that cannot be used ends the process (msg_fatal naming parameter and value);
// a broken default in a program's own table is a panic. Single-threaded.
#ifndef VORN_CONFIG_MAIL_CONF_H
#define VORN_CONFIG_MAIL_CONF_H

namespace vorn {

// Registration name of the parameter dictionary.
#define CONFIG_DICT "mail_dict"

// Parameter tables: arrays ended by a record with a null name. In every bound
// field 0 means "no bound on that side".
struct CONFIG_STR_TABLE {
    const char* name;
    const char* defval;  // may hold $name references
    char** target;       // receives a heap copy; must be null or a heap string
    int min;             // length bounds in bytes
    int max;
};

struct CONFIG_STR_FN_TABLE {
    const char* name;
    const char* (*defval)(void);  // called only when the parameter is absent
    char** target;
    int min;
    int max;
};

struct CONFIG_INT_TABLE {
    const char* name;
    int defval;
    int* target;
    int min;
    int max;
};

struct CONFIG_TIME_TABLE {
    const char* name;
    const char* defval;  // number and exactly one unit letter (s m h d w)
    int* target;         // receives seconds
    int min;             // bounds in seconds
    int max;
};

struct CONFIG_BOOL_TABLE {
    const char* name;
    int defval;  // 0 or 1
    int* target;
};

// Dictionary access. The texts returned by the two expanding calls live in
// the buffer shared by all expansions: copy them before expanding again.
const char* mail_conf_lookup(const char* name);              // raw value or null
const char* mail_conf_eval(const char* text);                // expanded text
const char* mail_conf_lookup_eval(const char* name);         // expanded value or null
void mail_conf_update(const char* name, const char* value);  // copies both

// Typed getters; none returns an error. The string getters return a heap
// copy that the caller frees with myfree().
char* get_mail_conf_str(const char* name, const char* defval, int min, int max);
char* get_mail_conf_str_fn(const char* name, const char* (*defval)(void), int min, int max);
int get_mail_conf_int(const char* name, int defval, int min, int max);
int get_mail_conf_int_fn(const char* name, int (*defval)(void), int min, int max);
int get_mail_conf_int2(const char* name_prefix, const char* name_suffix, int defval, int min,
                       int max);
int get_mail_conf_time(const char* name, const char* defval, int min, int max);
int get_mail_conf_time2(const char* name_prefix, const char* name_suffix, const char* defval,
                        int min, int max);
int get_mail_conf_bool(const char* name, int defval);
int get_mail_conf_bool_fn(const char* name, int (*defval)(void));

// Setters: store text through mail_conf_update().
void set_mail_conf_str(const char* name, const char* value);   // unchanged
void set_mail_conf_int(const char* name, int value);           // "%d"
void set_mail_conf_bool(const char* name, int value);          // "yes" / "no"
void set_mail_conf_time(const char* name, const char* value);  // unchanged

// Table getters: walk the table to the null name and store each record's
// getter result in its target. The string versions first free a non-null
// previous target value.
void get_mail_conf_str_table(const CONFIG_STR_TABLE* table);
void get_mail_conf_str_fn_table(const CONFIG_STR_FN_TABLE* table);
void get_mail_conf_int_table(const CONFIG_INT_TABLE* table);
void get_mail_conf_time_table(const CONFIG_TIME_TABLE* table);
void get_mail_conf_bool_table(const CONFIG_BOOL_TABLE* table);

// Conversions: 1 with *intval set when the parameter is present and valid,
// 0 (nothing touched) when absent; a bad value is fatal. A time value without
// a unit letter is taken in `def_unit` (a letter as get_def_time_unit gives).
int convert_mail_conf_int(const char* name, int* intval);
int convert_mail_conf_bool(const char* name, int* intval);
int convert_mail_conf_time(const char* name, int* intval, int def_unit);

// Bound checks (0 = unbounded); a violation is fatal.
void check_mail_conf_int(const char* name, int intval, int min, int max);
void check_mail_conf_str(const char* name, const char* strval, int min, int max);
void check_mail_conf_time(const char* name, int intval, int min, int max);

// The unit letter of a time default (after expansion it must be the first
// and last letter of the text); a default without one is a panic.
int get_def_time_unit(const char* name, const char* defval);

}  // namespace vorn

#endif
