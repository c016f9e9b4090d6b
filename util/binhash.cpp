// Byte-string-keyed chained hash table.
#include "util/binhash.h"

#include <cstdint>
#include <cstring>

#include "util/msg.h"
#include "util/mymalloc.h"

namespace vorn {

namespace {

// PJW/ELF hash over exactly len bytes, each taken as signed char.
unsigned binhash_hash(const char* s, int len, unsigned size) {
    uint32_t h = 0;
    while (len-- > 0) {
        h = (h << 4) + (uint32_t)(signed char)*s++;
        uint32_t g = h & 0xF0000000u;
        if (g != 0) {
            h ^= (g >> 24);
            h ^= g;
        }
    }
    return h % size;
}

inline bool key_eq(const char* a, int alen, const BINHASH_INFO* ht) {
    return alen == ht->key_len && (alen == 0 || a == ht->key || memcmp(a, ht->key, alen) == 0);
}

void binhash_size(BINHASH* table, int size) {
    size |= 1;
    table->data = (BINHASH_INFO**)mymalloc(size * (int)sizeof(BINHASH_INFO*));
    table->size = size;
    table->used = 0;
    for (int i = 0; i < size; i++) table->data[i] = nullptr;
}

void binhash_link(BINHASH* table, BINHASH_INFO* elm) {
    BINHASH_INFO** h = table->data + binhash_hash(elm->key, elm->key_len, table->size);
    elm->prev = nullptr;
    if ((elm->next = *h) != nullptr) (*h)->prev = elm;
    *h = elm;
    table->used++;
}

// Re-links each old chain from its tail so that equal keys keep their
// newest-first order (head insertion would reverse it).
void binhash_grow(BINHASH* table) {
    int old_size = table->size;
    BINHASH_INFO** old_data = table->data;
    binhash_size(table, 2 * old_size);
    for (int i = 0; i < old_size; i++) {
        BINHASH_INFO* ht = old_data[i];
        if (ht == nullptr) continue;
        while (ht->next) ht = ht->next;
        while (ht) {
            BINHASH_INFO* prev = ht->prev;
            binhash_link(table, ht);
            ht = prev;
        }
    }
    myfree((char*)old_data);
}

void binhash_release(BINHASH_INFO* ht, void (*free_fn)(char*)) {
    myfree(ht->key);
    if (free_fn) free_fn(ht->value);
    myfree((char*)ht);
}

}  // namespace

BINHASH* binhash_create(int size) {
    BINHASH* table = (BINHASH*)mymalloc(sizeof(BINHASH));
    binhash_size(table, size < 13 ? 13 : size);
    return table;
}

BINHASH_INFO* binhash_enter(BINHASH* table, const char* key, int key_len, char* value) {
    if (key_len < 0) msg_panic("binhash_enter: bad key length %d", key_len);
    if (table->used >= table->size) binhash_grow(table);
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
    for (BINHASH_INFO* ht = table->data[binhash_hash(key, key_len, table->size)]; ht; ht = ht->next)
        if (key_eq(key, key_len, ht)) return ht;
    return nullptr;
}

char* binhash_find(BINHASH* table, const char* key, int key_len) {
    BINHASH_INFO* ht = binhash_locate(table, key, key_len);
    return ht ? ht->value : nullptr;
}

void binhash_delete(BINHASH* table, const char* key, int key_len, void (*free_fn)(char*)) {
    if (table != nullptr) {
        BINHASH_INFO** h = table->data + binhash_hash(key, key_len, table->size);
        for (BINHASH_INFO* ht = *h; ht; ht = ht->next) {
            if (key_eq(key, key_len, ht)) {
                if (ht->next) ht->next->prev = ht->prev;
                if (ht->prev)
                    ht->prev->next = ht->next;
                else
                    *h = ht->next;
                table->used--;
                binhash_release(ht, free_fn);
                return;
            }
        }
    }
    // Keys are binary: show at most key_len bytes, never read past them.
    msg_panic("binhash_delete: unknown_key: \"%.*s\"", key_len, key);
}

void binhash_free(BINHASH* table, void (*free_fn)(char*)) {
    if (table == nullptr) return;
    for (int i = 0; i < table->size; i++) {
        BINHASH_INFO* ht = table->data[i];
        while (ht) {
            BINHASH_INFO* next = ht->next;
            binhash_release(ht, free_fn);
            ht = next;
        }
    }
    myfree((char*)table->data);
    myfree((char*)table);
}

void binhash_walk(BINHASH* table, void (*action)(BINHASH_INFO*, char*), char* ptr) {
    if (table == nullptr) return;
    for (int i = 0; i < table->size; i++)
        for (BINHASH_INFO* ht = table->data[i]; ht; ht = ht->next) action(ht, ptr);
}

BINHASH_INFO** binhash_list(BINHASH* table) {
    int count = table ? table->used : 0;
    BINHASH_INFO** list = (BINHASH_INFO**)mymalloc((count + 1) * (int)sizeof(BINHASH_INFO*));
    int n = 0;
    if (table) {
        for (int i = 0; i < table->size; i++)
            for (BINHASH_INFO* ht = table->data[i]; ht; ht = ht->next) list[n++] = ht;
    }
    list[n] = nullptr;
    return list;
}

}  // namespace vorn
