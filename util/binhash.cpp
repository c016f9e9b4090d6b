// Byte-string-keyed chained hash table.
#include "util/binhash.h"

#include <cstdint>
#include <cstring>

#include "util/chain_table.h"
#include "util/msg.h"
#include "util/mymalloc.h"

namespace vorn {

namespace {

// The hash runs over exactly len bytes: keys may hold null bytes.
unsigned binhash_hash(const char* s, int len, unsigned size) {
    // For the key "ab", h goes from 97 to 97 * 16 + 98 = 1650, which is bucket 12 of 13.
    uint32_t h = 0;
    while (len-- > 0) h = chain_table::pjw_add(h, *s++);
    return h % size;
}

// The length is compared first, so "ab" never matches "abc" and memcmp stays within both keys. Two
// empty keys are equal without looking at a pointer.
inline bool key_eq(const char* a, int alen, const BINHASH_INFO* ht) {
    return alen == ht->key_len && (alen == 0 || a == ht->key || memcmp(a, ht->key, alen) == 0);
}

// Also serves as the relink step of chain_table::grow. It hashes again with table->size, which
// grow has already raised by then.
void binhash_link(BINHASH* table, BINHASH_INFO* elm) {
    chain_table::link(table, elm, binhash_hash(elm->key, elm->key_len, table->size));
}

void binhash_release(BINHASH_INFO* ht, void (*free_fn)(char*)) {
    myfree(ht->key);
    if (free_fn) free_fn(ht->value);
    myfree((char*)ht);
}

}  // namespace

BINHASH* binhash_create(int size) {
    BINHASH* table = (BINHASH*)mymalloc(sizeof(BINHASH));
    chain_table::init_buckets(table, size < 13 ? 13 : size);
    return table;
}

BINHASH_INFO* binhash_enter(BINHASH* table, const char* key, int key_len, char* value) {
    if (key_len < 0) msg_panic("binhash_enter: bad key length %d", key_len);
    // Growing comes before linking, so the new entry goes straight into its final bucket. A table
    // of 13 buckets grows to 27 when the 14th entry is added.
    if (table->used >= table->size) chain_table::grow(table, binhash_link);
    BINHASH_INFO* ht = (BINHASH_INFO*)mymalloc(sizeof(BINHASH_INFO));
    // mymemdup of 0 bytes is not allowed; keep a 1-byte block for empty keys.
    ht->key = key_len > 0 ? mymemdup(key, key_len) : mymalloc(1);
    ht->key_len = key_len;
    ht->value = value;
    binhash_link(table, ht);
    return ht;
}

BINHASH_INFO* binhash_locate(BINHASH* table, const char* key, int key_len) {
    if (table == nullptr) return nullptr;
    // Chains have the newest entry at the head, so the first match hides older entries with the
    // same key.
    for (BINHASH_INFO* ht = table->data[binhash_hash(key, key_len, table->size)]; ht; ht = ht->next)
        if (key_eq(key, key_len, ht)) return ht;
    return nullptr;
}

// A null result can also mean an entry whose stored value is null; binhash_locate tells the two
// apart.
char* binhash_find(BINHASH* table, const char* key, int key_len) {
    BINHASH_INFO* ht = binhash_locate(table, key, key_len);
    return ht ? ht->value : nullptr;
}

void binhash_delete(BINHASH* table, const char* key, int key_len, void (*free_fn)(char*)) {
    if (table != nullptr) {
        BINHASH_INFO** h = table->data + binhash_hash(key, key_len, table->size);
        for (BINHASH_INFO* ht = *h; ht; ht = ht->next) {
            if (key_eq(key, key_len, ht)) {
                // The entry must leave the chain before it is freed, and the loop must not go on,
                // since ht->next is gone. An older entry with the same key becomes visible again.
                chain_table::unlink(table, h, ht);
                binhash_release(ht, free_fn);
                return;
            }
        }
    }
    // Keys are binary: show at most key_len bytes, never read past them.
    msg_panic("binhash_delete: unknown_key: \"%.*s\"", key_len, key);
}

void binhash_free(BINHASH* table, void (*free_fn)(char*)) {
    chain_table::free_all(table, binhash_release, free_fn);
}

void binhash_walk(BINHASH* table, void (*action)(BINHASH_INFO*, char*), char* ptr) {
    chain_table::walk(table, action, ptr);
}

BINHASH_INFO** binhash_list(BINHASH* table) { return chain_table::list(table); }

}  // namespace vorn
