// String-keyed chained hash table.
#include "util/htable.h"

#include <cstdint>
#include <cstring>

#include "util/msg.h"
#include "util/mymalloc.h"

namespace vorn {

namespace {

// PJW/ELF hash. Bytes are taken as signed char so that tables built on the
// original 32-bit platform and here agree on bucket placement.
unsigned htable_hash(const char* s, unsigned size) {
    uint32_t h = 0;
    while (*s) {
        h = (h << 4) + (uint32_t)(signed char)*s++;
        uint32_t g = h & 0xF0000000u;
        if (g != 0) {
            h ^= (g >> 24);
            h ^= g;
        }
    }
    return h % size;
}

inline bool key_eq(const char* a, const char* b) {
    return a == b || (a[0] == b[0] && strcmp(a, b) == 0);
}

void htable_size(HTABLE* table, int size) {
    size |= 1;
    table->data = (HTABLE_INFO**)mymalloc(size * (int)sizeof(HTABLE_INFO*));
    table->size = size;
    table->used = 0;
    for (int i = 0; i < size; i++) table->data[i] = nullptr;
}

void htable_link(HTABLE* table, HTABLE_INFO* elm) {
    HTABLE_INFO** h = table->data + htable_hash(elm->key, table->size);
    elm->prev = nullptr;
    if ((elm->next = *h) != nullptr) (*h)->prev = elm;
    *h = elm;
    table->used++;
}

// Doubles the bucket count and re-links (not copies) every entry. Each old
// chain is re-linked from its tail: head insertion would otherwise reverse
// it, and an older duplicate key would start shadowing the newest one.
void htable_grow(HTABLE* table) {
    int old_size = table->size;
    HTABLE_INFO** old_data = table->data;
    htable_size(table, 2 * old_size);
    for (int i = 0; i < old_size; i++) {
        HTABLE_INFO* ht = old_data[i];
        if (ht == nullptr) continue;
        while (ht->next) ht = ht->next;
        while (ht) {
            HTABLE_INFO* prev = ht->prev;
            htable_link(table, ht);
            ht = prev;
        }
    }
    myfree((char*)old_data);
}

void htable_release(HTABLE_INFO* ht, void (*free_fn)(char*)) {
    myfree(ht->key);
    if (free_fn && ht->value) free_fn(ht->value);
    myfree((char*)ht);
}

}  // namespace

HTABLE* htable_create(int size) {
    HTABLE* table = (HTABLE*)mymalloc(sizeof(HTABLE));
    htable_size(table, size < 13 ? 13 : size);
    return table;
}

HTABLE_INFO* htable_enter(HTABLE* table, const char* key, char* value) {
    if (table->used >= table->size) htable_grow(table);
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
                if (ht->next) ht->next->prev = ht->prev;
                if (ht->prev)
                    ht->prev->next = ht->next;
                else
                    *h = ht->next;
                table->used--;
                htable_release(ht, free_fn);
                return;
            }
        }
    }
    msg_panic("htable_delete: unknown_key: \"%s\"", key);
}

void htable_free(HTABLE* table, void (*free_fn)(char*)) {
    if (table == nullptr) return;
    for (int i = 0; i < table->size; i++) {
        HTABLE_INFO* ht = table->data[i];
        while (ht) {
            HTABLE_INFO* next = ht->next;
            htable_release(ht, free_fn);
            ht = next;
        }
    }
    myfree((char*)table->data);
    myfree((char*)table);
}

void htable_walk(HTABLE* table, void (*action)(HTABLE_INFO*, char*), char* ptr) {
    if (table == nullptr) return;
    for (int i = 0; i < table->size; i++)
        for (HTABLE_INFO* ht = table->data[i]; ht; ht = ht->next) action(ht, ptr);
}

HTABLE_INFO** htable_list(HTABLE* table) {
    int count = table ? table->used : 0;
    HTABLE_INFO** list = (HTABLE_INFO**)mymalloc((count + 1) * (int)sizeof(HTABLE_INFO*));
    int n = 0;
    if (table) {
        for (int i = 0; i < table->size; i++)
            for (HTABLE_INFO* ht = table->data[i]; ht; ht = ht->next) list[n++] = ht;
    }
    list[n] = nullptr;
    return list;
}

}  // namespace vorn
