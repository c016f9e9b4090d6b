// Bucket-chain bookkeeping shared by the string-keyed table (htable) and
// the byte-string-keyed table (binhash). Both keep an odd number of buckets,
// each a doubly linked chain with the newest entry first; they differ only
// in the key (hash, comparison, copy) and in how an entry is released.
// Internal to util: include it from the table implementations only.
#ifndef VORN_UTIL_CHAIN_TABLE_H
#define VORN_UTIL_CHAIN_TABLE_H

#include <cstdint>
#include <type_traits>

#include "util/mymalloc.h"

namespace vorn {
namespace chain_table {

// One step of the PJW/ELF hash. Bytes are taken as signed char so that
// tables built on the original 32-bit platform and here agree on bucket
// placement.
inline uint32_t pjw_add(uint32_t h, char c) {
    h = (h << 4) + (uint32_t)(signed char)c;
    uint32_t g = h & 0xF0000000u;
    if (g != 0) {
        h ^= (g >> 24);
        h ^= g;
    }
    return h;
}

template <typename Table>
using Entry = std::remove_pointer_t<std::remove_pointer_t<decltype(Table::data)>>;

// Gives the table `size | 1` empty buckets (the old ones are not freed).
template <typename Table>
void init_buckets(Table* table, int size) {
    size |= 1;
    table->data = (Entry<Table>**)mymalloc(size * (int)sizeof(Entry<Table>*));
    table->size = size;
    table->used = 0;
    for (int i = 0; i < size; i++) table->data[i] = nullptr;
}

// Puts elm at the head of the given bucket.
template <typename Table>
void link(Table* table, Entry<Table>* elm, unsigned bucket) {
    Entry<Table>** h = table->data + bucket;
    elm->prev = nullptr;
    if ((elm->next = *h) != nullptr) (*h)->prev = elm;
    *h = elm;
    table->used++;
}

// Doubles the bucket count and re-links (not copies) every entry with
// relink(table, entry). Each old chain is re-linked from its tail: head
// insertion would otherwise reverse it, and an older duplicate key would
// start shadowing the newest one.
template <typename Table, typename Relink>
void grow(Table* table, Relink relink) {
    int old_size = table->size;
    Entry<Table>** old_data = table->data;
    init_buckets(table, 2 * old_size);
    for (int i = 0; i < old_size; i++) {
        Entry<Table>* ht = old_data[i];
        if (ht == nullptr) continue;
        while (ht->next) ht = ht->next;
        while (ht) {
            Entry<Table>* prev = ht->prev;
            relink(table, ht);
            ht = prev;
        }
    }
    myfree((char*)old_data);
}

// Takes ht out of the chain whose head is *h; the caller releases it.
template <typename Table>
void unlink(Table* table, Entry<Table>** h, Entry<Table>* ht) {
    if (ht->next) ht->next->prev = ht->prev;
    if (ht->prev)
        ht->prev->next = ht->next;
    else
        *h = ht->next;
    table->used--;
}

// Releases every entry, then the buckets and the table itself.
template <typename Table>
void free_all(Table* table, void (*release)(Entry<Table>*, void (*)(char*)),
              void (*free_fn)(char*)) {
    if (table == nullptr) return;
    for (int i = 0; i < table->size; i++) {
        Entry<Table>* ht = table->data[i];
        while (ht) {
            Entry<Table>* next = ht->next;
            release(ht, free_fn);
            ht = next;
        }
    }
    myfree((char*)table->data);
    myfree((char*)table);
}

template <typename Table>
void walk(Table* table, void (*action)(Entry<Table>*, char*), char* ptr) {
    if (table == nullptr) return;
    for (int i = 0; i < table->size; i++)
        for (Entry<Table>* ht = table->data[i]; ht; ht = ht->next) action(ht, ptr);
}

// A null-terminated mymalloc'ed array of all entries in bucket order.
template <typename Table>
Entry<Table>** list(Table* table) {
    int count = table ? table->used : 0;
    Entry<Table>** list = (Entry<Table>**)mymalloc((count + 1) * (int)sizeof(Entry<Table>*));
    int n = 0;
    if (table) {
        for (int i = 0; i < table->size; i++)
            for (Entry<Table>* ht = table->data[i]; ht; ht = ht->next) list[n++] = ht;
    }
    list[n] = nullptr;
    return list;
}

}  // namespace chain_table
}  // namespace vorn

#endif
