// HTABLE: a chained hash table keyed by NUL-terminated strings. The table owns
// copies of its keys, never the values. Duplicate keys are allowed; the most
// recently entered one shadows the others until it is deleted. Not
// synchronised: one thread per table. All misuse is a panic.
#ifndef VORN_UTIL_HTABLE_H
#define VORN_UTIL_HTABLE_H

namespace vorn {

struct HTABLE_INFO {
    char* key;          // owned copy
    char* value;        // not owned
    HTABLE_INFO* next;  // bucket chain; new entries go to the head
    HTABLE_INFO* prev;
};

struct HTABLE {
    int size;            // number of buckets, always odd
    int used;            // number of entries
    HTABLE_INFO** data;  // size bucket heads
};

// A table with at least 13 buckets (size made odd).
HTABLE* htable_create(int size);

// Adds an entry with a copy of key; grows the table first when used >= size.
// Does not check for an existing entry with the same key.
HTABLE_INFO* htable_enter(HTABLE* table, const char* key, char* value);

// Value of the newest entry with this key; null when absent or table is null.
char* htable_find(HTABLE* table, const char* key);

// Newest entry with this key, or null.
HTABLE_INFO* htable_locate(HTABLE* table, const char* key);

// Removes the newest entry with this key and calls free_fn(value) when both
// are non-null. An absent key is a panic.
void htable_delete(HTABLE* table, const char* key, void (*free_fn)(char*));

// Releases every entry (free_fn as for htable_delete), then the table. Null is ignored.
void htable_free(HTABLE* table, void (*free_fn)(char*));

// Calls action(entry, ptr) for every entry, bucket by bucket. The action must
// not add or delete entries.
void htable_walk(HTABLE* table, void (*action)(HTABLE_INFO*, char*), char* ptr);

// A new null-terminated array (mymalloc) of all entries in bucket order; the
// caller frees the array with myfree, not the entries.
HTABLE_INFO** htable_list(HTABLE* table);

}  // namespace vorn

#endif
