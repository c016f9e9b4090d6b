// The registry of parameter tables and its text listing.

#include "config/xcfg_params.h"

#include <stdio.h>

#include "config/mail_conf.h"
#include "util/mymalloc.h"

namespace vorn {

// Keeps a growing array of pointers to parameter tables and prints their rows as text.
// add_xcfg_params_table() records a table with its type code, and get_xcfg_params_table() uses
// that code to pick the row layout and walks the rows up to a null name. Tables are referenced,
// not copied, so they and the variables their rows point to must outlive the registry. The listing
// reads those variables at the time of the call and thus shows current values.
CONFIG_PARAMS_TABLE* var_config_tables;
int var_config_table_index;
// Capacity in entries; the allocation holds one slot more than this.
int var_config_tables_count;

static const int XCFG_GROW = 10;

// The type must agree with the real layout of the table, because the void pointer hides any
// mismatch until the listing casts it back. A null table is ignored.
void add_xcfg_params_table(int type, void* table) {
    if (table == nullptr) return;

    if (var_config_tables == nullptr) {
        var_config_tables_count = XCFG_GROW;
        var_config_table_index = 0;
        var_config_tables = (CONFIG_PARAMS_TABLE*)mymalloc((var_config_tables_count + 1) *
                                                           (int)sizeof(CONFIG_PARAMS_TABLE));
        // An entry with type 0 and a null table marks the end of the array; it is rewritten after
        // each addition, so code scanning the array without the index can stop there.
        var_config_tables[0].type = 0;
        var_config_tables[0].table = nullptr;
    }
    // Duplicates are recognized by address alone, so registering the same table again is harmless,
    // and the type given first stays in force.
    for (int i = 0; i < var_config_table_index; i++)
        if (var_config_tables[i].table == table) return;

    // Grows one entry early: with a capacity of 10 the tenth table, at index 9, raises it to 20.
    // Room for the new entry and the end mark is thus certain. The array may move, so pointers
    // into it must not be kept across calls.
    if (var_config_table_index >= var_config_tables_count - 1) {
        var_config_tables_count += XCFG_GROW;
        var_config_tables = (CONFIG_PARAMS_TABLE*)myrealloc(
            (char*)var_config_tables,
            (var_config_tables_count + 1) * (int)sizeof(CONFIG_PARAMS_TABLE));
    }
    var_config_tables[var_config_table_index].type = type;
    var_config_tables[var_config_table_index].table = table;
    var_config_table_index++;
    var_config_tables[var_config_table_index].type = 0;
    var_config_tables[var_config_table_index].table = nullptr;
}

// The longest 32-bit value, -2147483648, takes 11 characters and a terminator, which fits in 16
// bytes.
static void append_int(VornString_Base& out, const char* label, int value) {
    char num[16];
    snprintf(num, sizeof(num), "%d", value);
    out.append(label);
    out.append(num);
}

// A null text leaves just the label, so a string parameter that has not been set yet can be
// listed.
static void append_text(VornString_Base& out, const char* label, const char* text) {
    out.append(label);
    if (text != nullptr) out.append(text);
}

// Replaces whatever out held before. Tables appear in the order of registration, and rows in table
// order.
void get_xcfg_params_table(VornString_Base& out) {
    out.clear();
    for (int i = 0; i < var_config_table_index; i++) {
        void* table = var_config_tables[i].table;
        switch (var_config_tables[i].type) {
            case XCFG_INT_TABLE:
                for (const CONFIG_INT_TABLE* row = (const CONFIG_INT_TABLE*)table; row->name;
                     row++) {
                    append_text(out, "\nPARAMETER: ", row->name);
                    out.append("\n\tTYPE: INT");
                    // The target is dereferenced without a test, here and in the other cases, so
                    // every row must point to a real variable.
                    append_int(out, "\n\tVALUE: ", *row->target);
                    append_int(out, "\n\tDEFAUT: ", row->defval);
                    append_int(out, "\n\tMIN: ", row->min);
                    append_int(out, "\n\tMAX: ", row->max);
                    out.append("\n");
                }
                break;
            case XCFG_STR_TABLE:
                for (const CONFIG_STR_TABLE* row = (const CONFIG_STR_TABLE*)table; row->name;
                     row++) {
                    append_text(out, "\nPARAMETER: ", row->name);
                    out.append("\n\tTYPE: STR");
                    append_text(out, "\n\tVALUE: ", *row->target);
                    append_text(out, "\n\tDEFAUT: ", row->defval);
                    append_int(out, "\n\tMINLEN: ", row->min);
                    append_int(out, "\n\tMAXLEN: ", row->max);
                    out.append("\n");
                }
                break;
            case XCFG_BOOL_TABLE:
                for (const CONFIG_BOOL_TABLE* row = (const CONFIG_BOOL_TABLE*)table; row->name;
                     row++) {
                    append_text(out, "\nPARAMETER: ", row->name);
                    out.append("\n\tTYPE: BOOL");
                    // Printed as a number; boolean rows are listed without limits.
                    append_int(out, "\n\tVALUE: ", *row->target);
                    append_int(out, "\n\tDEFAUT: ", row->defval);
                    out.append("\n");
                }
                break;
            case XCFG_TIME_TABLE:
                for (const CONFIG_TIME_TABLE* row = (const CONFIG_TIME_TABLE*)table; row->name;
                     row++) {
                    append_text(out, "\nPARAMETER: ", row->name);
                    out.append("\n\tTYPE: TIME");
                    append_int(out, "\n\tVALUE: ", *row->target);
                    // A time row has its default as text while the current value is an integer,
                    // hence the different helper for the two lines.
                    append_text(out, "\n\tDEFAUT: ", row->defval);
                    append_int(out, "\n\tMIN: ", row->min);
                    append_int(out, "\n\tMAX: ", row->max);
                    out.append("\n");
                }
                break;
            // These rows are labelled STR like plain string rows, but the listing gives no default
            // for them.
            case XCFG_STR_FN_TABLE:
                for (const CONFIG_STR_FN_TABLE* row = (const CONFIG_STR_FN_TABLE*)table; row->name;
                     row++) {
                    append_text(out, "\nPARAMETER: ", row->name);
                    out.append("\n\tTYPE: STR");
                    append_text(out, "\n\tVALUE: ", *row->target);
                    append_int(out, "\n\tMINLEN: ", row->min);
                    append_int(out, "\n\tMAXLEN: ", row->max);
                    out.append("\n");
                }
                break;
            // An unknown type code is skipped, as its row layout cannot be known; registration
            // does not refuse such a code.
            default:
                break;
        }
    }
}

}  // namespace vorn
