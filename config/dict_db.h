// Berkeley DB lookup tables, types "hash" and "btree": the table "hash:/x"
// lives in the file /x.db. Single-threaded per process.
// Locking (DICT_FLAG_LOCK): opening takes a shared flock, so a table that a
// writer holds is not opened half changed; each change takes an exclusive
// one. Reads take a shared one only in a table opened for writing: a table
// opened O_RDONLY is taken to change by replacement only (vornmap builds a
// new file and renames it into place), so the reader keeps a consistent
// file without a lock per lookup, and notices the replacement through
// dict_changed. A table that some process updates in place must be opened
// O_RDWR by its readers too, which keeps the shared lock on every read.
// For the same reason a small table opened O_RDONLY is read into memory at
// its first lookup and answered from there (see dict_db_copy_limit): the
// file's library code and pages are left alone on the request path.
#ifndef VORN_CONFIG_DICT_DB_H
#define VORN_CONFIG_DICT_DB_H

#include "config/dict.h"

namespace vorn {

#define DICT_TYPE_HASH "hash"
#define DICT_TYPE_BTREE "btree"

// Cache size in bytes for every hash or btree table opened afterwards.
extern int dict_db_cache_size;

// A table opened O_RDONLY whose file holds at most this many bytes is read
// into memory at its first lookup (same answers; sequences still read the
// file). 0: never. Applies to tables opened afterwards.
extern size_t dict_db_copy_limit;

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
