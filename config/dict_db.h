// Berkeley DB lookup tables, types "hash" and "btree": the table "hash:/x"
// lives in the file /x.db. Tables opened with DICT_FLAG_LOCK take a shared
// flock per lookup and an exclusive one per change, so several processes
// may share a file. Single-threaded per process.
#ifndef VORN_CONFIG_DICT_DB_H
#define VORN_CONFIG_DICT_DB_H

#include "config/dict.h"

namespace vorn {

#define DICT_TYPE_HASH "hash"
#define DICT_TYPE_BTREE "btree"

// Cache size in bytes for every hash or btree table opened afterwards.
extern int dict_db_cache_size;

// Open "name.db" (see dict_open for the flags). Any failure to open is fatal;
// never returns null. A table opened without DICT_FLAG_KEY_NUL or
// DICT_FLAG_KEY_BARE learns from the first key found whether the file's keys
// carry their terminating NUL byte.
DICT* dict_hash_open(const char* dict_name, int open_flags, int dict_flags);
DICT* dict_btree_open(const char* dict_name, int open_flags, int dict_flags);

// The common open behind both. `db_type` is the Berkeley DB access method
// (DB_HASH or DB_BTREE); `tuning` is not read.
DICT* dict_db_open(const char* class_name, const char* dict_name, int open_flags, int db_type,
                   void* tuning, int dict_flags);

}  // namespace vorn

#endif
