// VornArray: an array whose length is fixed at construction and changes only
// by explicit regrowth (max_size) or wholesale copying (copyFrom); mostly an
// output parameter that an operation fills with all names or values it
// reports. VornVector: a growable sequence on top of a VornArray.
// Both own their elements: every slot of the block is constructed in
// zero-filled calloc storage and destroyed before the block is freed.
// Nothing throws; allocation failures are reported as -1 (see each call).
// One owner, one thread.
#ifndef VORN_CORE_VORNARRAY_H
#define VORN_CORE_VORNARRAY_H

#include <cstdint>
#include <new>

#include "core/vornalloc.h"

namespace vorn {

template <class T>
class VornArray {
  public:
    // n default elements; on allocation failure an empty array without block.
    VornArray() { build(0, nullptr); }
    explicit VornArray(uint32_t n) { build(n, nullptr); }
    // n copies of value (used with pointer element types).
    VornArray(uint32_t n, const T& value) { build(n, &value); }
    // Copies the other array's first length() elements.
    VornArray(const VornArray& other) {
        build(other.m_length, nullptr);
        for (uint32_t i = 0; i < m_length; ++i) m_block[i] = other.m_block[i];
    }
    VornArray& operator=(const VornArray& other) {
        copyFrom(other, -1);
        return *this;
    }
    virtual ~VornArray() { release(); }

    T& operator[](uint32_t i) { return m_block[i]; }
    const T& operator[](uint32_t i) const { return m_block[i]; }
    uint32_t length() const { return m_length; }
    uint32_t allocated() const { return m_allocated; }
    T* data() { return m_block; }
    const T* data() const { return m_block; }

    // Grows to n slots. Nothing when allocated() >= n (result 0). Otherwise
    // the first length() elements move into a new block, the other slots are
    // default elements, and length() = allocated() = n. Never shrinks.
    // Result 0, or -1 when the block cannot be obtained (array unchanged).
    int max_size(uint32_t n) {
        if (m_allocated >= n) return 0;
        T* block = static_cast<T*>(vorn_core_calloc(n, sizeof(T)));
        if (!block) return -1;
        for (uint32_t i = 0; i < n; ++i) new (&block[i]) T();
        for (uint32_t i = 0; i < m_length; ++i) block[i] = m_block[i];
        release();
        m_block = block;
        m_allocated = m_length = n;
        return 0;
    }

    // Replaces the content by copies of other's first n elements (all of
    // them when n < 0 or n > other.length()); the block then holds exactly
    // that many slots, none for 0. Nothing when other is this array. On
    // allocation failure the array is left empty (old content already gone).
    void copyFrom(const VornArray& other, int64_t n) {
        if (&other == this) return;
        const uint32_t count =
            (n >= 0 && n <= other.m_length) ? static_cast<uint32_t>(n) : other.m_length;
        release();
        build(count, nullptr);
        for (uint32_t i = 0; i < m_length; ++i) m_block[i] = other.m_block[i];
    }

    // Lowers the length that counts as content (the slots stay allocated);
    // n above allocated() is cut to allocated().
    void set_length(uint32_t n) { m_length = n <= m_allocated ? n : m_allocated; }

    void swap(VornArray& other) {
        const uint32_t a = m_allocated, l = m_length;
        T* b = m_block;
        m_allocated = other.m_allocated;
        m_length = other.m_length;
        m_block = other.m_block;
        other.m_allocated = a;
        other.m_length = l;
        other.m_block = b;
    }

  private:
    void build(uint32_t n, const T* value) {
        m_allocated = m_length = 0;
        m_block = nullptr;
        if (n == 0) return;
        T* block = static_cast<T*>(vorn_core_calloc(n, sizeof(T)));
        if (!block) return;
        for (uint32_t i = 0; i < n; ++i) {
            new (&block[i]) T();
            if (value) block[i] = *value;
        }
        m_block = block;
        m_allocated = m_length = n;
    }
    void release() {
        if (m_block) {
            for (uint32_t i = 0; i < m_allocated; ++i) m_block[i].~T();
            vorn_core_free(m_block);
        }
        m_block = nullptr;
        m_allocated = m_length = 0;
    }

    uint32_t m_allocated;
    uint32_t m_length;
    T* m_block;
};

template <class T>
class VornVector {
  public:
    VornVector() : m_size(0), m_capacity(0) {}
    VornVector(const VornVector& other) : m_size(0), m_capacity(0) { assign(other); }
    VornVector& operator=(const VornVector& other) {
        if (this != &other) assign(other);
        return *this;
    }
    virtual ~VornVector() {}

    T& operator[](uint32_t i) { return m_storage[i]; }
    const T& operator[](uint32_t i) const { return m_storage[i]; }
    uint32_t size() const { return m_size; }
    uint32_t capacity() const { return m_capacity; }
    bool empty() const { return m_size == 0; }
    T* data() { return m_storage.data(); }
    const T* data() const { return m_storage.data(); }

    // Makes at least n slots available: capacity doubles (at least 32) up to
    // 65536, then grows by 8192; never less than n. If the larger block
    // cannot be had, exactly n is tried. Result 0, or -1 when fewer than n
    // slots are available afterwards.
    int expand_capacity(uint32_t n) {
        if (m_capacity >= n) return 0;
        uint64_t want = static_cast<uint64_t>(m_capacity) * 2;
        if (want > 65536) want = static_cast<uint64_t>(m_capacity) + 8192;
        if (want < 32) want = 32;
        if (want < n) want = n;
        if (want > UINT32_MAX) want = UINT32_MAX;
        const uint32_t w = static_cast<uint32_t>(want);
        if (m_storage.max_size(w) < 0 && w > n) m_storage.max_size(n);
        m_capacity = m_storage.allocated();
        return m_capacity < n ? -1 : 0;
    }

    // Inserts k copies of value before position p (p == size() appends).
    // Result 0; -1 when p > size(), k == 0 or room for size() + k cannot be
    // obtained (vector unchanged).
    int insert(uint32_t p, const T& value, uint32_t k = 1) {
        if (p > m_size || k == 0) return -1;
        if (static_cast<uint64_t>(m_size) + k > UINT32_MAX) return -1;
        if (m_capacity < m_size + k && inStorage(&value)) {
            const T copy(value);
            return insert(p, copy, k);
        }
        if (expand_capacity(m_size + k) < 0) return -1;
        for (uint32_t i = m_size; i > p; --i) m_storage[i - 1 + k] = m_storage[i - 1];
        for (uint32_t i = p; i < p + k; ++i) m_storage[i] = value;
        m_size += k;
        return 0;
    }

    // Appends a copy of value; result 0, or -1 (nothing appended) when no
    // room can be obtained.
    int push_back(const T& value) {
        if (m_capacity < m_size + 1 && inStorage(&value)) {
            const T copy(value);
            return push_back(copy);
        }
        if (m_size == UINT32_MAX || expand_capacity(m_size + 1) < 0) return -1;
        m_storage[m_size] = value;
        ++m_size;
        return 0;
    }

    // Appends a default element and returns it, or null (nothing appended)
    // when no room can be obtained. No copy is made: every slot past the
    // size already holds a default element (new slots are built so; clear
    // and erase reset the slots they vacate).
    T* emplace_back() {
        if (m_size == UINT32_MAX || expand_capacity(m_size + 1) < 0) return nullptr;
        return &m_storage[m_size++];
    }

    // Removes element i; the elements after it move down, the vacated last
    // slot is reset to a default element. Result 0, or -1 when i >= size().
    int erase(uint32_t i) {
        if (i >= m_size) return -1;
        for (uint32_t j = i; j + 1 < m_size; ++j) m_storage[j] = m_storage[j + 1];
        m_storage[m_size - 1] = T();
        --m_size;
        return 0;
    }

    // Copies the elements into out: out grows to size() slots and its length
    // becomes size() (or its allocated count, if it could not grow).
    void copyInto(VornArray<T>& out) const {
        out.max_size(m_size);
        out.set_length(m_size);
        const uint32_t n = m_size < out.length() ? m_size : out.length();
        for (uint32_t i = 0; i < n; ++i) out[i] = m_storage[i];
    }

    // Size 0; the used slots are reset to default elements, capacity stays.
    void clear() {
        for (uint32_t i = 0; i < m_size; ++i) m_storage[i] = T();
        m_size = 0;
    }

    void swap(VornVector& other) {
        const uint32_t s = m_size, c = m_capacity;
        m_size = other.m_size;
        m_capacity = other.m_capacity;
        other.m_size = s;
        other.m_capacity = c;
        m_storage.swap(other.m_storage);
    }

  private:
    bool inStorage(const T* p) const {
        const T* b = m_storage.data();
        if (!b) return false;
        const uintptr_t a = reinterpret_cast<uintptr_t>(p);
        const uintptr_t lo = reinterpret_cast<uintptr_t>(b);
        return a >= lo && a < lo + static_cast<uintptr_t>(m_storage.allocated()) * sizeof(T);
    }
    void assign(const VornVector& other) {
        clear();
        if (expand_capacity(other.m_size) < 0) return;
        for (uint32_t i = 0; i < other.m_size; ++i) m_storage[i] = other.m_storage[i];
        m_size = other.m_size;
    }

    uint32_t m_size;
    uint32_t m_capacity;
    VornArray<T> m_storage;
};

}  // namespace vorn

#endif  // VORN_CORE_VORNARRAY_H
