// The registry of lookup table types and opening tables by "type:name".
// The registry is created on first use with the built-in types, in this
// order: environ, unix, hash, btree, static, cidr. Programs may register more
// (for example "proxy"). Opening a table does not register it by name.
#ifndef VORN_CONFIG_DICT_OPEN_H
#define VORN_CONFIG_DICT_OPEN_H

#include "config/dict.h"
#include "util/argv.h"

namespace vorn {

// An open function: table name, open(2) flags, DICT_FLAG_* bits -> new DICT,
// or null on failure (errno says why).
typedef DICT* (*DICT_OPEN_FN)(const char* dict_name, int open_flags, int dict_flags);

// Opens "type:name". A text without a colon, an unknown type, or an open
// function that fails end the process; never returns null.
DICT* dict_open(const char* dict_spec, int open_flags, int dict_flags);
DICT* dict_open3(const char* dict_type, const char* dict_name, int open_flags, int dict_flags);

// Adds a type. A type name that is already registered keeps its entry (an
// informational message says so).
void dict_open_register(const char* type, DICT_OPEN_FN open);

// Creates the type registry with the built-in types; a second call panics.
void dict_open_init(void);

// All registered type names in the registry's internal order; the caller
// frees the vector with argv_free().
ARGV* dict_mapnames(void);

// Registers the built-in types one by one (each reports that it exists,
// since the first registration creates the registry with all of them).
void mail_dict_init(void);

}  // namespace vorn

#endif
