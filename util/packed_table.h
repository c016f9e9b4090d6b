// PackedTable: a read-only map from byte strings to byte strings, packed in
// one block (an open-addressing index of hash and offset, then the entries),
// so that a lookup touches two or three pages wherever the keys lie. Filled
// once with add and seal, then only searched. The first value added for a
// key is the one kept.
#ifndef VORN_UTIL_PACKED_TABLE_H
#define VORN_UTIL_PACKED_TABLE_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace vorn {

class PackedTable {
  public:
    PackedTable() = default;
    PackedTable(const PackedTable&) = delete;
    PackedTable& operator=(const PackedTable&) = delete;
    ~PackedTable();

    // Adds an entry; before seal only. Keys and values may hold any bytes.
    void add(const char* key, size_t key_len, const char* value, size_t value_len);
    // Builds the index; afterwards only find.
    void seal();
    // The value of key, terminated by a NUL byte after value_len bytes, or
    // null when the key is absent. Valid as long as the table.
    const char* find(const char* key, size_t key_len, size_t* value_len = nullptr) const;

  private:
    struct Slot {
        uint32_t hash;
        uint32_t offset;  // of the entry in the block, 0 for an empty slot
    };
    std::vector<char> entries_;  // while filling
    std::vector<uint32_t> starts_;
    char* block_ = nullptr;  // after seal: the index, then the entries
    uint32_t mask_ = 0;
};

}  // namespace vorn

#endif
