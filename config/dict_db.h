// Berkeley DB lookup tables, types "hash" and "btree".
#ifndef VORN_CONFIG_DICT_DB_H
#define VORN_CONFIG_DICT_DB_H

#include "config/dict.h"

namespace vorn {

#define DICT_TYPE_HASH "hash"
#define DICT_TYPE_BTREE "btree"

DICT* dict_hash_open(const char* dict_name, int open_flags, int dict_flags);
DICT* dict_btree_open(const char* dict_name, int open_flags, int dict_flags);

}  // namespace vorn

#endif
