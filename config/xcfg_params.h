// The registry of parameter tables a process has read, listed as text.
//
// Owns a process-wide array of (type code, table) pairs in registration
// order; get_xcfg_params_table() renders every row's name, type, current
// value, default and bounds (the XCFG command sends that text). Written at
// start-up, read afterwards; single-threaded.
#ifndef VORN_CONFIG_XCFG_PARAMS_H
#define VORN_CONFIG_XCFG_PARAMS_H

#include "core/vornstring.h"

namespace vorn {

// Type codes of registered tables.
constexpr int XCFG_INT_TABLE = 1;     // CONFIG_INT_TABLE
constexpr int XCFG_STR_TABLE = 2;     // CONFIG_STR_TABLE
constexpr int XCFG_BOOL_TABLE = 3;    // CONFIG_BOOL_TABLE
constexpr int XCFG_TIME_TABLE = 4;    // CONFIG_TIME_TABLE
constexpr int XCFG_STR_FN_TABLE = 6;  // CONFIG_STR_FN_TABLE

struct CONFIG_PARAMS_TABLE {
    int type;     // one of the codes above; 0 ends the array
    void* table;  // the table (array of rows ended by a null name)
};

// The registry: var_config_table_index pairs in use, followed by a zero
// pair; room for var_config_tables_count pairs plus that terminator. Null
// until the first registration.
extern CONFIG_PARAMS_TABLE* var_config_tables;
extern int var_config_table_index;
extern int var_config_tables_count;

// Registers `table` under `type`. A null table, or one already registered
// (whatever its code), is ignored. The table must outlive the process's
// last listing.
void add_xcfg_params_table(int type, void* table);

// Replaces `out` by the listing of every registered table, in registration
// order, with each row's value as it is now. Unknown codes add nothing.
void get_xcfg_params_table(VornString_Base& out);

}  // namespace vorn

#endif
