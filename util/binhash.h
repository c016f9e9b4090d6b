// BINHASH: a chained hash table keyed by byte strings of explicit length (may
// hold NUL bytes). The master keys its process table by process id with it.
// The table owns copies of its keys, never the values. Not synchronised.
// Misuse is a panic.
#ifndef VORN_UTIL_BINHASH_H
#define VORN_UTIL_BINHASH_H

namespace vorn {

struct BINHASH_INFO {
    char* key;  // owned copy of key_len bytes
    int key_len;
    char* value;         // not owned
    BINHASH_INFO* next;  // bucket chain; new entries go to the head
    BINHASH_INFO* prev;
};

struct BINHASH {
    int size;             // number of buckets, always odd
    int used;             // number of entries
    BINHASH_INFO** data;  // size bucket heads
};

// A table with at least 13 buckets (size made odd).
BINHASH* binhash_create(int size);

// Adds an entry with a copy of key_len bytes of key; grows first when
// used >= size. Does not check for an existing entry with the same key.
BINHASH_INFO* binhash_enter(BINHASH* table, const char* key, int key_len, char* value);

// Value of the newest entry with this key; null when absent or table is null.
char* binhash_find(BINHASH* table, const char* key, int key_len);

// Newest entry with this key, or null.
BINHASH_INFO* binhash_locate(BINHASH* table, const char* key, int key_len);

// Removes the newest entry with this key; calls free_fn(value) whenever
// free_fn is non-null, even for a null value. An absent key is a panic.
void binhash_delete(BINHASH* table, const char* key, int key_len, void (*free_fn)(char*));

// Releases every entry (free_fn as for binhash_delete), then the table. Null is ignored.
void binhash_free(BINHASH* table, void (*free_fn)(char*));

// Calls action(entry, ptr) for every entry, bucket by bucket. The action must
// not add or delete entries.
void binhash_walk(BINHASH* table, void (*action)(BINHASH_INFO*, char*), char* ptr);

// A new null-terminated array (mymalloc) of all entries in bucket order; the
// caller frees the array with myfree.
BINHASH_INFO** binhash_list(BINHASH* table);

}  // namespace vorn

#endif
