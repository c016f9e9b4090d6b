// String-keyed chained hash table.
#include "util/htable.h"

#include <cstdint>
#include <cstring>

#include "util/chain_table.h"
#include "util/msg.h"
#include "util/mymalloc.h"

namespace vorn {

namespace {

// Keeps string-keyed entries in hash buckets, leaving the bucket mechanics to the chain_table
// templates and supplying the string-specific parts: hashing, comparing, copying and freeing keys.
// Lookup and deletion both search one bucket from its head, where the newest entries are, so they
// pick the same entry among duplicates. The bucket depends on the table's current size, so
// htable_enter grows the table before it links the new entry.
unsigned htable_hash(const char* s, unsigned size) {
    uint32_t h = 0;
    while (*s) h = chain_table::pjw_add(h, *s++);
    return h % size;
}

inline bool key_eq(const char* a, const char* b) {
    return a == b || (a[0] == b[0] && strcmp(a, b) == 0);
}

void htable_link(HTABLE* table, HTABLE_INFO* elm) {
    chain_table::link(table, elm, htable_hash(elm->key, table->size));
}

// The entry goes last because its value pointer is still read after the key is freed.
void htable_release(HTABLE_INFO* ht, void (*free_fn)(char*)) {
    myfree(ht->key);
    if (free_fn && ht->value) free_fn(ht->value);
    myfree((char*)ht);
}

}  // namespace

HTABLE* htable_create(int size) {
    HTABLE* table = (HTABLE*)mymalloc(sizeof(HTABLE));
    chain_table::init_buckets(table, size < 13 ? 13 : size);
    return table;
}

HTABLE_INFO* htable_enter(HTABLE* table, const char* key, char* value) {
    // A table of 13 buckets takes 13 entries as it is; entering the 14th grows it first.
    if (table->used >= table->size) chain_table::grow(table, htable_link);
    HTABLE_INFO* ht = (HTABLE_INFO*)mymalloc(sizeof(HTABLE_INFO));
    ht->key = mystrdup(key);
    ht->value = value;
    htable_link(table, ht);
    return ht;
}

HTABLE_INFO* htable_locate(HTABLE* table, const char* key) {
    if (table == nullptr) return nullptr;
    for (HTABLE_INFO* ht = table->data[htable_hash(key, table->size)]; ht; ht = ht->next)
        if (key_eq(key, ht->key)) return ht;
    return nullptr;
}

char* htable_find(HTABLE* table, const char* key) {
    HTABLE_INFO* ht = htable_locate(table, key);
    return ht ? ht->value : nullptr;
}

void htable_delete(HTABLE* table, const char* key, void (*free_fn)(char*)) {
    if (table != nullptr) {
        HTABLE_INFO** h = table->data + htable_hash(key, table->size);
        for (HTABLE_INFO* ht = *h; ht; ht = ht->next) {
            if (key_eq(key, ht->key)) {
                chain_table::unlink(table, h, ht);
                htable_release(ht, free_fn);
                // Leave at once: ht is freed, and the loop step would read ht->next.
                return;
            }
        }
    }
    // Reached for a null table too, which htable_locate instead treats as empty.
    msg_panic("htable_delete: unknown_key: \"%s\"", key);
}

void htable_free(HTABLE* table, void (*free_fn)(char*)) {
    chain_table::free_all(table, htable_release, free_fn);
}

void htable_walk(HTABLE* table, void (*action)(HTABLE_INFO*, char*), char* ptr) {
    chain_table::walk(table, action, ptr);
}

HTABLE_INFO** htable_list(HTABLE* table) { return chain_table::list(table); }

}  // namespace vorn
