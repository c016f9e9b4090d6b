#include "util/packed_table.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "util/msg.h"
#include "util/mymalloc.h"

namespace vorn {

namespace {

// Entry: key length and value length (4 bytes each), the key, the value and
// a NUL byte, padded to a multiple of 4.
const size_t kEntryHead = 2 * sizeof(uint32_t);

uint32_t hash_bytes(const char* s, size_t len) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < len; ++i) {
        h ^= static_cast<unsigned char>(s[i]);
        h *= 16777619u;
    }
    return h;
}

size_t padded(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

uint32_t load32(const char* p) {
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

}  // namespace

PackedTable::~PackedTable() {
    if (block_) myfree(block_);
}

void PackedTable::add(const char* key, size_t key_len, const char* value, size_t value_len) {
    if (block_) msg_panic("PackedTable::add: table is sealed");
    const size_t start = entries_.size();
    const size_t len = padded(kEntryHead + key_len + value_len + 1);
    if (key_len > UINT32_MAX || value_len > UINT32_MAX || start + len > UINT32_MAX / 4)
        msg_panic("PackedTable::add: table too large");
    entries_.resize(start + len, 0);
    char* p = entries_.data() + start;
    const uint32_t lens[2] = {static_cast<uint32_t>(key_len), static_cast<uint32_t>(value_len)};
    memcpy(p, lens, sizeof(lens));
    if (key_len) memcpy(p + kEntryHead, key, key_len);
    if (value_len) memcpy(p + kEntryHead + key_len, value, value_len);
    starts_.push_back(static_cast<uint32_t>(start));
}

void PackedTable::seal() {
    if (block_) return;
    // At most half the slots in use keeps probe runs short.
    size_t slots = 2;
    while (slots < 2 * starts_.size()) slots *= 2;
    const size_t index_len = slots * sizeof(Slot);
    block_ = static_cast<char*>(mymalloc(static_cast<ssize_t>(index_len + entries_.size())));
    memset(block_, 0, index_len);
    if (!entries_.empty()) memcpy(block_ + index_len, entries_.data(), entries_.size());
    mask_ = static_cast<uint32_t>(slots - 1);
    Slot* index = reinterpret_cast<Slot*>(block_);
    for (uint32_t start : starts_) {
        const uint32_t offset = static_cast<uint32_t>(index_len + start);
        const char* entry = block_ + offset;
        const size_t key_len = load32(entry);
        const char* key = entry + kEntryHead;
        // A key added again keeps its first value: the later entry stays
        // unreachable in the block.
        if (find(key, key_len) != nullptr) continue;
        const uint32_t h = hash_bytes(key, key_len);
        uint32_t i = h & mask_;
        while (index[i].offset != 0) i = (i + 1) & mask_;
        index[i] = Slot{h, offset};
    }
    std::vector<char>().swap(entries_);
    std::vector<uint32_t>().swap(starts_);
}

const char* PackedTable::find(const char* key, size_t key_len, size_t* value_len) const {
    if (block_ == nullptr) return nullptr;
    const Slot* index = reinterpret_cast<const Slot*>(block_);
    const uint32_t h = hash_bytes(key, key_len);
    for (uint32_t i = h & mask_; index[i].offset != 0; i = (i + 1) & mask_) {
        if (index[i].hash != h) continue;
        const char* entry = block_ + index[i].offset;
        if (load32(entry) != key_len || memcmp(entry + kEntryHead, key, key_len) != 0) continue;
        if (value_len) *value_len = load32(entry + sizeof(uint32_t));
        return entry + kEntryHead + key_len;
    }
    return nullptr;
}

}  // namespace vorn
