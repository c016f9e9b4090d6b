// VornBasicString: the byte string of all object-oriented code.
// Short contents (up to N - 1 characters) live inside the object; longer ones
// in a heap block the string owns and gives back as soon as a shorter content
// is stored. The content is counted (embedded NULs allowed) and always
// NUL-terminated. No operation throws: when memory runs out the string keeps
// its previous storage and stores only what fits. One owner, one thread.
#ifndef VORN_CORE_VORNSTRING_H
#define VORN_CORE_VORNSTRING_H

#include <cstdint>
#include <cstring>

#include "core/vornalloc.h"

namespace vorn {

// ASCII-only case folding on a signed character. Bytes 0x80-0xFF (negative
// values) are returned unchanged, as the C locale does, without handing a
// negative value to <ctype.h>.
inline int vorn_tolower(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

template <class C, int N>
class VornBasicString {
    static_assert(N >= 2, "inline buffer must hold a character and the terminator");

  public:
    VornBasicString() { init(); }
    VornBasicString(const C* text) {  // NOLINT: implicit from a C text by design
        init();
        if (text && *text) set(text, textLength(text));
    }
    VornBasicString(const C* text, int32_t n) {
        init();
        set(text, n);
    }
    VornBasicString(const VornBasicString& other) {
        init();
        set(other.m_data, other.m_length);
    }
    VornBasicString& operator=(const VornBasicString& other) {
        if (this != &other) set(other.m_data, other.m_length);
        return *this;
    }
    VornBasicString& operator=(const C* text) {
        set(text);
        return *this;
    }
    virtual ~VornBasicString() {
        if (m_heap) vorn_core_free(m_heap);
    }

    // Read access: the NUL-terminated content, its length, the storage size
    // in characters (N while inline, the heap block's size otherwise).
    const C* c_str() const { return m_data; }
    const C* data() const { return m_data; }
    // Writable storage, for callers that reserve() and then fill it
    // themselves; they must keep length() and the terminator consistent via
    // setLength().
    C* buffer() { return m_data; }
    int32_t length() const { return m_length; }
    int32_t capacity() const { return m_capacity; }
    bool empty() const { return m_length == 0; }
    bool isInline() const { return m_heap == nullptr; }
    C operator[](int32_t i) const { return m_data[i]; }

    // Sets the length after the caller wrote into buffer(); n is clamped to
    // 0 ... capacity() - 1 and a terminator is written at the new end.
    void setLength(int32_t n) {
        if (n < 0) n = 0;
        if (n > m_capacity - 1) n = m_capacity - 1;
        m_length = n;
        m_data[n] = 0;
    }

    // Length 0, storage kept.
    void clear() {
        if (m_capacity > 0) {
            m_length = 0;
            m_data[0] = 0;
        }
    }

    // n >= 1: allocate(n, keep). Note that this also shrinks: a smaller n
    // than the present storage cuts the content to n characters.
    // n < 1: clear().
    void reserve(int32_t n) {
        if (n >= 1)
            allocate(n, 1);
        else
            clear();
    }

    // Makes room for n characters plus the terminator. Growth from the inline
    // buffer takes a block of at least 72 characters, growth of a block adds
    // at least 64; a smaller n replaces the block by one of exactly n + 1
    // rounded up to 8, or returns to the inline buffer when n < N. keep != 0
    // keeps the content (cut to n), keep == 0 empties the string. n < 0 does
    // nothing. On allocation failure the string is left exactly as it was.
    void allocate(int32_t n, int keep) {
        if (n < 0) return;
        if (m_capacity <= n) {
            int64_t want;
            if (m_heap) {
                want = static_cast<int64_t>(m_capacity) + 64;
                if (want <= n) want = static_cast<int64_t>(n) + 1;
            } else {
                want = 65;
                if (want <= n) want = static_cast<int64_t>(n) + 1;
            }
            want = roundUp8(want);
            if (want > INT32_MAX) {
                errno = ENOMEM;
                return;
            }
            const size_t bytes = static_cast<size_t>(want) * sizeof(C);
            if (m_heap) {
                C* p = static_cast<C*>(vorn_core_realloc(m_heap, bytes));
                if (!p) return;
                m_heap = m_data = p;
            } else {
                C* p = static_cast<C*>(vorn_core_malloc(bytes));
                if (!p) return;
                if (keep && m_length) std::memcpy(p, m_inline, m_length * sizeof(C));
                m_inline[0] = 0;
                m_heap = m_data = p;
            }
            m_capacity = static_cast<int32_t>(want);
        } else if (n > N - 1) {
            const int64_t want = roundUp8(static_cast<int64_t>(n) + 1);
            C* p = static_cast<C*>(vorn_core_malloc(static_cast<size_t>(want) * sizeof(C)));
            if (!p) return;
            if (m_length > n) m_length = n;
            if (keep) std::memcpy(p, m_data, m_length * sizeof(C));
            vorn_core_free(m_heap);
            m_heap = m_data = p;
            m_capacity = static_cast<int32_t>(want);
            m_inline[0] = 0;
        } else {
            if (m_length > n) m_length = n;
            if (m_heap) {
                if (keep) std::memcpy(m_inline, m_heap, m_length * sizeof(C));
                vorn_core_free(m_heap);
                m_heap = nullptr;
                m_data = m_inline;
                m_capacity = N;
            }
        }
        if (!keep) m_length = 0;
        m_data[m_length] = 0;
    }

    // Replaces the content with the n characters at text; a null text or
    // n < 1 empties the string (storage kept). When storage cannot be
    // obtained, at most capacity() - 1 characters are stored.
    void set(const C* text, int32_t n) {
        if (text && n >= 1) {
            if (overlaps(text)) {
                VornBasicString tmp(text, n);
                set(tmp.m_data, tmp.m_length);
                return;
            }
            allocate(n, 0);
            const int32_t k = n < m_capacity - 1 ? n : m_capacity - 1;
            std::memcpy(m_data, text, k * sizeof(C));
            m_length = k;
            m_data[k] = 0;
        } else {
            m_length = 0;
            m_data[0] = 0;
        }
    }
    void set(const C* text) { set(text, text ? textLength(text) : 0); }
    void set(const VornBasicString& other) {
        if (this != &other) set(other.m_data, other.m_length);
    }

    // Adds the n characters at text; a null text or n < 1 changes nothing;
    // when storage cannot be obtained nothing is appended.
    VornBasicString& append(const C* text, int32_t n) {
        if (!text || n < 1) return *this;
        const int64_t need = static_cast<int64_t>(m_length) + n + 1;
        if (need > INT32_MAX) return *this;
        if (m_capacity < need) {
            if (overlaps(text)) {
                VornBasicString tmp(text, n);
                return append(tmp.m_data, tmp.m_length);
            }
            allocate(static_cast<int32_t>(need), 1);
            if (m_capacity < need) return *this;
        }
        std::memmove(m_data + m_length, text, n * sizeof(C));
        m_length += n;
        m_data[m_length] = 0;
        return *this;
    }
    VornBasicString& append(const C* text) { return append(text, text ? textLength(text) : 0); }
    VornBasicString& append(C c) { return append(&c, 1); }
    VornBasicString& append(const VornBasicString& other) {
        return append(other.m_data, other.m_length);
    }

    // n >= 1: room for n characters, the first n set to c, length n (0 when
    // c is NUL, the storage then holds n zeros). n < 1: empty string.
    void resize(int32_t n, C c) {
        if (n < 1) {
            m_length = 0;
            m_data[0] = 0;
            return;
        }
        allocate(n, 0);
        const int32_t k = n < m_capacity - 1 ? n : m_capacity - 1;
        for (int32_t i = 0; i < k; ++i) m_data[i] = c;
        m_length = c == 0 ? 0 : k;
        m_data[m_length] = 0;
    }

    // 1 when the content equals the n characters at text, else 0.
    // A null text equals only the empty string; the empty string equals no
    // non-null text (not even ""); n < 1 takes the text up to its NUL. With
    // icase set, characters are compared after ASCII case folding and the
    // comparison ends (equal) at the first NUL on either side.
    int equals(const C* text, int32_t n, int icase) const {
        if (!text) return m_length == 0;
        if (m_length == 0) return 0;
        if (n < 1) n = textLength(text);
        if (n != m_length) return 0;
        if (!icase) return std::memcmp(m_data, text, n * sizeof(C)) == 0;
        for (int32_t i = 0; i < n; ++i) {
            const int a = charValue(m_data[i]);
            const int b = charValue(text[i]);
            if (a == 0 || b == 0) return 1;
            if (vorn_tolower(a) != vorn_tolower(b)) return 0;
        }
        return 1;
    }
    int equals(const C* text) const { return equals(text, 0, 0); }

    // 1 when the n characters at text stand in the content at offset.
    // Null text: 0; n < 1: the text up to its NUL; a negative offset or one
    // beyond length() - n: 0; n == 0: 1. A NUL in the content ends the
    // comparison with 1.
    int startsWith(const C* text, int32_t n, int32_t offset, int icase) const {
        if (!text) return 0;
        if (n < 1) n = textLength(text);
        if (offset < 0 || m_length - n < offset) return 0;
        if (n == 0) return 1;
        for (int32_t i = 0; i < n; ++i) {
            const int a = charValue(m_data[offset + i]);
            if (a == 0) return 1;
            const int b = charValue(text[i]);
            if (icase ? vorn_tolower(a) != vorn_tolower(b) : a != b) return 0;
        }
        return 1;
    }

    // Position of the first c at or after start (bounded by length(), not
    // by a NUL), or -1; -1 also for start < 0 or start >= length().
    int32_t indexOf(C c, int32_t start = 0) const {
        if (start < 0 || start >= m_length) return -1;
        for (int32_t i = start; i < m_length; ++i)
            if (m_data[i] == c) return i;
        return -1;
    }

    // Stores count characters from begin into out (cleared first). count -1,
    // or one beyond the end, takes the rest. out stays empty for an empty
    // string, begin outside 0 ... length() - 1, count 0 or count < -1.
    void substring(VornBasicString& out, int32_t begin, int32_t count) const {
        if (&out == this) {
            VornBasicString tmp;
            substring(tmp, begin, count);
            out.set(tmp.m_data, tmp.m_length);
            return;
        }
        out.clear();
        if (m_length == 0 || begin < 0 || begin >= m_length || count == 0 || count < -1) return;
        if (count == -1 || count > m_length - begin) count = m_length - begin;
        out.append(m_data + begin, count);
    }

    // Removes the first n characters; n < 1 or n > length() changes nothing.
    VornBasicString& trimLeft(int32_t n) {
        if (n < 1 || n > m_length) return *this;
        std::memmove(m_data, m_data + n, (m_length - n) * sizeof(C));
        m_length -= n;
        m_data[m_length] = 0;
        return *this;
    }

    // Strips, in place, trailing characters of s that occur in set; never
    // touches the first character of s. Returns s.
    static C* rtrimchars(C* s, const C* set) {
        if (!s || !*s || !set || !*set) return s;
        const int32_t len = textLength(s);
        if (len < 2) return s;
        for (int32_t i = len - 1; i >= 1 && inSet(set, s[i]); --i) s[i] = 0;
        return s;
    }

    // Deletes, in place, every character of s that occurs in set. Returns s.
    static C* removechars(C* s, const C* set) {
        if (!s || !*s || !set || !*set) return s;
        C* out = s;
        for (C* in = s; *in; ++in)
            if (!inSet(set, *in)) *out++ = *in;
        *out = 0;
        return s;
    }

  private:
    void init() {
        std::memset(m_inline, 0, sizeof(m_inline));
        m_heap = nullptr;
        m_data = m_inline;
        m_length = 0;
        m_capacity = N;
    }
    static int64_t roundUp8(int64_t v) { return (v + 7) & ~static_cast<int64_t>(7); }
    static int32_t textLength(const C* s) {
        size_t n = 0;
        while (s[n]) ++n;
        return n > static_cast<size_t>(INT32_MAX - 1) ? INT32_MAX - 1 : static_cast<int32_t>(n);
    }
    static bool inSet(const C* set, C c) {
        for (; *set; ++set)
            if (*set == c) return true;
        return false;
    }
    // Characters as signed values, so bytes 0x80-0xFF compare as negatives.
    static int charValue(C c) {
        if (sizeof(C) == 1) return static_cast<signed char>(c);
        return static_cast<int>(c);
    }
    // True when text points into this string's own storage, which set and
    // append may free or move before copying.
    bool overlaps(const C* text) const {
        const uintptr_t t = reinterpret_cast<uintptr_t>(text);
        const uintptr_t b = reinterpret_cast<uintptr_t>(m_data);
        return t >= b && t < b + static_cast<uintptr_t>(m_capacity) * sizeof(C);
    }

    C m_inline[N];
    C* m_heap;
    C* m_data;
    int32_t m_length;
    int32_t m_capacity;
};

using VornString_Base = VornBasicString<char, 32>;

// Appends the decimal text of v ('-' first when negative), the text "%lld"
// prints, without going through a formatter.
inline void vornstring_append_decimal(VornString_Base& out, long long v) {
    char digits[24];
    int i = static_cast<int>(sizeof(digits));
    unsigned long long u =
        v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
        digits[--i] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (v < 0) digits[--i] = '-';
    out.append(digits + i, static_cast<int32_t>(sizeof(digits)) - i);
}

}  // namespace vorn

#endif  // VORN_CORE_VORNSTRING_H
