/*
 * Checks the string's length, storage size and content after its operations, on short text held
 * inline in 32 bytes and on longer text held in a heap block. Many tests are tables of cases run
 * by one loop, while others drive a single string through a chain of calls where a step starts
 * from the storage the previous one left. Two helpers do the shared work: one turns a string into
 * a std::string for comparison, the other checks the terminator and the inline flag. Later tests
 * make the heap refuse memory or ask for sizes beyond 32 bits, and expect a string that is still
 * usable.
 */
#include "core/vornstring.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/alloc_hook.h"

using vorn::VornString_Base;
using vorn_test::AllocFailure;

namespace {

// Built from data and length rather than c_str(), so that bytes after an embedded NUL take part in
// the comparison.
std::string text(const VornString_Base& s) { return std::string(s.data(), s.length()); }

// The length must stay below the capacity because the terminator needs a byte of its own; a
// capacity of 32 thus holds 31 characters. The two length checks come first and are ASSERTs, as
// they guard the index into data(). An ASSERT that fails here returns from this helper only, and
// the calling test goes on.
void expectTerminated(const VornString_Base& s) {
    ASSERT_GE(s.length(), 0);
    ASSERT_LT(s.length(), s.capacity());
    EXPECT_EQ(s.data()[s.length()], '\0');
    EXPECT_EQ(s.isInline(), s.capacity() == 32);
}

TEST(VornString, FreshStringIsEmptyInline) {
    VornString_Base s;
    EXPECT_EQ(s.length(), 0);
    EXPECT_EQ(s.capacity(), 32);
    EXPECT_TRUE(s.isInline());
    EXPECT_STREQ(s.c_str(), "");
    // The cast gives the null its const char* type. A null text must give the same empty inline
    // string as the default constructor.
    VornString_Base n(static_cast<const char*>(nullptr));
    EXPECT_EQ(n.length(), 0);
    EXPECT_EQ(n.capacity(), 32);
}

// Each step applies one set/append to the same string and checks the
// resulting length and storage size.
TEST(VornString, StorageTransitionsHaveExactCapacities) {
    // The expected sizes include the terminator and come out as multiples of 8. Growth of a heap
    // block takes the old capacity plus 64 if that is enough: 72 + 64 = 136 and 104 + 64 = 168. If
    // not, the need itself counts: 48 + 64 = 112 cannot hold 199 + 1, so 200. Shrinking goes by
    // the need too: 40 + 1 = 41 becomes 48, and 100 + 1 = 101 becomes 104.
    struct Step {
        const char* what;
        char op;  // 's' set, 'a' append
        int n;
        int length;
        int capacity;
    } steps[] = {
        {"31 chars stay inline", 's', 31, 31, 32},
        {"32 chars move to a 72-byte block", 's', 32, 32, 72},
        {"5 chars return to inline", 's', 5, 5, 32},
        {"back to 31 inline", 's', 31, 31, 32},
        {"one more char gets 72 bytes", 'a', 1, 32, 72},
        {"growth adds 64", 's', 100, 100, 136},
        {"shrinking long content gets an exact block", 's', 40, 40, 48},
        {"199 chars from heap 48: +64 too small, n+1", 's', 199, 199, 200},
        {"set 100 into a 200 block gives 104", 's', 100, 100, 104},
        {"append beyond grows by 64", 'a', 10, 110, 168},
        {"31 chars free the block", 's', 31, 31, 32},
    };
    // One string lives through the whole table, so the order of the rows matters: a row's capacity
    // depends on the block the row before it left behind.
    VornString_Base s;
    std::string expect;
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        // The letter follows from the count, so leftovers of an earlier step show up: 40 gives 40
        // % 26 = 14, an 'o', and 199 gives 17, an 'r'.
        std::string piece(st.n, static_cast<char>('a' + (st.n % 26)));
        if (st.op == 's') {
            s.set(piece.data(), st.n);
            expect = piece;
        } else {
            s.append(piece.data(), st.n);
            expect += piece;
        }
        EXPECT_EQ(s.length(), st.length);
        EXPECT_EQ(s.capacity(), st.capacity);
        EXPECT_EQ(text(s), expect);
        expectTerminated(s);
    }
}

TEST(VornString, AllocateKeepAndDiscard) {
    VornString_Base s("hello");
    // A negative size changes nothing, even though the second argument 0 would otherwise discard
    // the content.
    s.allocate(-1, 0);
    EXPECT_EQ(text(s), "hello");
    s.allocate(100, 1);  // inline -> heap, content kept
    EXPECT_EQ(s.capacity(), 104);
    EXPECT_EQ(text(s), "hello");
    s.allocate(3, 1);  // back inline, cut to 3
    EXPECT_EQ(s.capacity(), 32);
    EXPECT_EQ(text(s), "hel");
    // Ten characters fit the 32 bytes already in use, yet the content goes: the second argument
    // decides that, not a change of storage.
    s.allocate(10, 0);  // discard
    EXPECT_EQ(s.length(), 0);
    EXPECT_STREQ(s.c_str(), "");

    VornString_Base r("abcdef");
    r.reserve(200);
    // Room for 200 characters means at least 201 bytes with the terminator. Only a lower bound is
    // checked here, not an exact size.
    EXPECT_GE(r.capacity(), 201);
    EXPECT_EQ(text(r), "abcdef");
    r.reserve(0);  // n < 1 clears, storage stays
    EXPECT_EQ(r.length(), 0);
    EXPECT_GE(r.capacity(), 201);
}

TEST(VornString, SetEmptyAndNullKeepStorage) {
    // Fifty characters do not fit inline, so the capacity remembered here is that of a heap block,
    // and a fall back to 32 would be noticed.
    VornString_Base s(std::string(50, 'x').c_str());
    const int cap = s.capacity();
    s.set(nullptr, 10);
    EXPECT_EQ(s.length(), 0);
    EXPECT_EQ(s.capacity(), cap);
    s.set("abc", 0);
    EXPECT_EQ(s.length(), 0);
    EXPECT_STREQ(s.c_str(), "");
    // Null text, a zero count and a negative count all append nothing, and append returns the
    // string so that calls can be chained.
    s.append(nullptr, 3).append("abc", 0).append("ab", -1);
    EXPECT_EQ(s.length(), 0);
}

TEST(VornString, EmbeddedNulIsCounted) {
    // The count has to be given, as the text would otherwise end at its first NUL. The NULs sit at
    // 1 and 3, so the search from 2 finds the one at 3.
    VornString_Base s("a\0b\0c", 5);
    EXPECT_EQ(s.length(), 5);
    EXPECT_EQ(s.indexOf('c', 0), 4);
    EXPECT_EQ(s.indexOf('\0', 2), 3);
    VornString_Base copy(s);
    EXPECT_EQ(text(copy), std::string("a\0b\0c", 5));
}

TEST(VornString, CopyAndSelfAssignment) {
    VornString_Base a(std::string(80, 'q').c_str());
    VornString_Base b(a);
    // Appending to the copy must leave the original at 80 characters, which shows that the two do
    // not share a buffer.
    b.append("!");
    EXPECT_EQ(a.length(), 80);
    EXPECT_EQ(b.length(), 81);
    VornString_Base& ref = a;
    // This is self-assignment through a reference. A copy that released its old block before
    // reading the source would lose the 80 characters.
    a = ref;
    EXPECT_EQ(text(a), std::string(80, 'q'));
    b = "short";
    EXPECT_TRUE(b.isInline());
    EXPECT_EQ(text(b), "short");
}

TEST(VornString, AppendAndSetFromOwnStorage) {
    // Doubling 28 characters needs 57 bytes, more than the 32 inline, so the storage is replaced
    // while the argument still points into the old one.
    VornString_Base s("0123456789012345678901234567");  // 28 inline
    s.append(s.data(), s.length());                     // grows: source moves
    EXPECT_EQ(text(s), "01234567890123456789012345670123456789012345678901234567");
    // The second copy starts at index 28, so index 50 is its character 22 and the six bytes read
    // are 234567. They must be saved before the heap block holding them is given up.
    s.set(s.data() + 50, 6);  // shrinks back inline from own heap block
    EXPECT_EQ(text(s), "234567");
    EXPECT_TRUE(s.isInline());
    s.append(s);
    EXPECT_EQ(text(s), "234567234567");
}

TEST(VornString, Resize) {
    VornString_Base s("abc");
    // Filling with NUL writes 16 zero bytes but leaves the length at 0. The loop reads data()
    // directly because the length no longer covers those bytes.
    s.resize(16, '\0');
    EXPECT_EQ(s.length(), 0);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(s.data()[i], '\0') << i;
    // The fill replaces the whole content instead of padding it: after this call and the next, no
    // earlier character remains.
    s.resize(4, 'x');
    EXPECT_EQ(text(s), "xxxx");
    s.resize(100, 'y');
    EXPECT_EQ(text(s), std::string(100, 'y'));
    s.resize(0, 'z');
    EXPECT_EQ(s.length(), 0);
}

TEST(VornString, Equals) {
    // The content has its own length so that it may hold NULs. An n of 1 or more is the length of
    // the text, while a smaller n means the text runs up to its NUL.
    struct Case {
        const char* content;
        int clen;
        const char* text;
        int n;
        int icase;
        int expect;
    } cases[] = {
        {"", 0, nullptr, 0, 0, 1},  // null equals only the empty string
        {"abc", 3, nullptr, 0, 0, 0},
        {"", 0, "", 0, 0, 0},  // empty equals no non-null text
        {"", 0, "", 0, 1, 0},
        {"abc", 3, "ABC", 0, 1, 1},  // n < 1: up to NUL, icase
        {"abc", 3, "ABC", -5, 1, 1},
        {"abc", 3, "ABC", 0, 0, 0},
        {"abc", 3, "abc", 0, 0, 1},
        {"abc", 3, "abcdef", 3, 0, 1},  // n counts
        {"abc", 3, "ab", 0, 0, 0},      // lengths differ
        {"abc", 3, "abd", 0, 1, 0},
        {"a\0c", 3, "A\0x", 3, 1, 1},  // icase ends at a NUL with
                                       // equality
        {"a\0c", 3, "a\0x", 3, 0, 0},  // exact compares all n bytes
        {"\xC4", 1, "\xE4", 1, 1, 0},  // only ASCII letters fold
        {"[", 1, "{", 1, 1, 0},
    };
    // The last two rows hold pairs that differ by 0x20, just as 'A' and 'a' do: 0xC4 and 0xE4,
    // then '[' (0x5B) and '{' (0x7B). Folding by that bit alone would wrongly make them equal.
    for (const Case& c : cases) {
        VornString_Base s(c.content, c.clen);
        EXPECT_EQ(s.equals(c.text, c.n, c.icase), c.expect)
            << "content '" << c.content << "' text '" << (c.text ? c.text : "(null)") << "' n "
            << c.n << " icase " << c.icase;
    }
}

TEST(VornString, StartsWith) {
    // An offset equal to the length is still valid and matches empty text; one past it is not.
    // Text longer than the rest fails: at offset 5 of abcdef only one character is left for ef.
    // Unlike equals, an exact comparison here also ends with a match at a NUL in the content.
    struct Case {
        const char* content;
        int clen;
        const char* text;
        int n;
        int offset;
        int icase;
        int expect;
    } cases[] = {
        {"abc", 3, "", 0, 3, 0, 1},  // empty text at the end
        {"ab", 2, "", 0, 3, 0, 0},   // offset beyond length
        {"abc", 3, nullptr, 0, 0, 0, 0},  {"abcdef", 6, "cd", 0, 2, 0, 1},
        {"abcdef", 6, "CD", 0, 2, 1, 1},  {"abcdef", 6, "CD", 0, 2, 0, 0},
        {"abcdef", 6, "ab", 0, -1, 0, 0}, {"abc", 3, "abcd", 0, 0, 0, 0},
        {"abc", 3, "abX", 2, 0, 0, 1},  // n counts
        {"abcdef", 6, "ef", 0, 4, 0, 1},  {"abcdef", 6, "ef", 0, 5, 0, 0},
        {"a\0b", 3, "axy", 3, 0, 0, 1},  // NUL in content ends with 1
    };
    for (const Case& c : cases) {
        VornString_Base s(c.content, c.clen);
        EXPECT_EQ(s.startsWith(c.text, c.n, c.offset, c.icase), c.expect)
            << "content '" << c.content << "' text '" << (c.text ? c.text : "(null)") << "' offset "
            << c.offset;
    }
}

TEST(VornString, IndexOf) {
    VornString_Base s("abcabc");
    EXPECT_EQ(s.indexOf('b', 0), 1);
    EXPECT_EQ(s.indexOf('b', 2), 4);
    EXPECT_EQ(s.indexOf('b', 5), -1);
    EXPECT_EQ(s.indexOf('a', 6), -1);  // start == length
    EXPECT_EQ(s.indexOf('a', -1), -1);
    // The terminator is not part of the searched range, so looking for NUL in an empty string
    // finds nothing.
    EXPECT_EQ(VornString_Base().indexOf('\0', 0), -1);
}

TEST(VornString, Substring) {
    // A count of -1 means up to the end and a count that is too large is clipped, but -2 gives an
    // empty result, as does a begin that is negative or equal to the length.
    struct Case {
        int begin;
        int count;
        const char* expect;
    } cases[] = {
        {2, -1, "cdef"}, {2, 10, "cdef"}, {2, 2, "cd"}, {0, 6, "abcdef"}, {2, 0, ""},
        {6, 1, ""},      {-1, 2, ""},     {1, -2, ""},  {5, -1, "f"},
    };
    const VornString_Base s("abcdef");
    for (const Case& c : cases) {
        // The output starts with other text, so a call that returned without touching it would
        // fail the rows that expect an empty result.
        VornString_Base out("previous content");
        s.substring(out, c.begin, c.count);
        EXPECT_EQ(text(out), c.expect) << "begin " << c.begin << " count " << c.count;
    }
    VornString_Base empty, out("x");
    empty.substring(out, 0, -1);
    EXPECT_EQ(out.length(), 0);
    VornString_Base self("abcdef");
    // Source and output are the same object here, so the wanted part must survive the overwriting
    // of its own buffer.
    self.substring(self, 1, 3);
    EXPECT_EQ(text(self), "bcd");
}

TEST(VornString, TrimLeft) {
    // A count above the length is ignored rather than clipped: 7 leaves all six characters, while
    // 6 removes them all.
    struct Case {
        int n;
        const char* expect;
    } cases[] = {{2, "cdef"}, {7, "abcdef"}, {0, "abcdef"}, {-3, "abcdef"}, {6, ""}, {1, "bcdef"}};
    for (const Case& c : cases) {
        VornString_Base s("abcdef");
        EXPECT_EQ(text(s.trimLeft(c.n)), c.expect) << c.n;
        expectTerminated(s);
    }
}

TEST(VornString, RtrimcharsAndRemovechars) {
    // Trimming at the right keeps the first character even if it is in the set, so zzz becomes z.
    // Removal has no such limit and turns --- into an empty text.
    struct Case {
        char op;
        const char* in;
        const char* set;
        const char* expect;
    } cases[] = {
        {'r', "xyzzz", "z", "xy"},         {'r', "zzz", "z", "z"},        {'r', "z", "z", "z"},
        {'r', "a \t\r\n", " \t\r\n", "a"}, {'r', "abc", "", "abc"},       {'r', "", "z", ""},
        {'r', "azbz", "z", "azb"},         {'m', "a-b-c", "-", "abc"},    {'m', "---", "-", ""},
        {'m', "abc", "", "abc"},           {'m', "a b\tc", " \t", "abc"},
    };
    for (const Case& c : cases) {
        // Both functions edit the text in place and return the same pointer, so they need a
        // writable copy instead of the literal.
        char buf[32];
        snprintf(buf, sizeof(buf), "%s", c.in);
        char* r = c.op == 'r' ? VornString_Base::rtrimchars(buf, c.set)
                              : VornString_Base::removechars(buf, c.set);
        EXPECT_EQ(r, buf);
        EXPECT_STREQ(buf, c.expect) << c.op << " '" << c.in << "'";
    }
    EXPECT_EQ(VornString_Base::rtrimchars(nullptr, "z"), nullptr);
    char b[] = "abz";
    EXPECT_STREQ(VornString_Base::removechars(b, nullptr), "abz");
}

// When the heap refuses, the string keeps valid storage and stores what fits.
TEST(VornString, AllocationFailureKeepsValidStorage) {
    // In the blocks below the string gets its starting storage before the failure object is made,
    // so only the later calls meet a refusing heap.
    const std::string hundred(100, 'h');
    {
        VornString_Base s("abc");
        AllocFailure fail(0);
        s.set(hundred.data(), 100);  // no block: at most capacity - 1
        EXPECT_EQ(s.length(), 31);
        EXPECT_EQ(s.capacity(), 32);
        EXPECT_EQ(text(s), hundred.substr(0, 31));
        expectTerminated(s);
    }
    {
        VornString_Base s(std::string(31, 'a').c_str());
        AllocFailure fail(0);
        // The inline storage is full with 31 characters. Unlike set, which stores the part that
        // fits, append is all or nothing.
        s.append("b");  // nothing appended
        EXPECT_EQ(text(s), std::string(31, 'a'));
        s.resize(50, 'r');  // at most capacity - 1 filled
        EXPECT_EQ(text(s), std::string(31, 'r'));
        expectTerminated(s);
    }
    {
        VornString_Base s(hundred.c_str());
        // Coming from a longer heap string gives the exact block; building a string from 40
        // characters directly gives 72, as the last block of this test shows.
        s.set(std::string(40, 'a').c_str());  // exact 48-byte block
        ASSERT_EQ(s.capacity(), 48);
        AllocFailure fail(0);
        s.set(hundred.data(), 100);  // realloc refused
        EXPECT_EQ(s.capacity(), 48);
        EXPECT_EQ(text(s), hundred.substr(0, 47));
        // The 36 bytes needed would fit a smaller block, but the 48 bytes at hand also hold them,
        // so a refused shrink costs no content.
        s.set(std::string(35, 'c').c_str());  // exact shrink refused: block kept
        EXPECT_EQ(s.capacity(), 48);
        EXPECT_EQ(text(s), std::string(35, 'c'));
        s.set("tiny");  // returning inline needs no memory
        EXPECT_EQ(s.capacity(), 32);
        EXPECT_EQ(text(s), "tiny");
    }
    {
        VornString_Base s(std::string(40, 'a').c_str());
        ASSERT_EQ(s.capacity(), 72);
        AllocFailure fail(0);
        // A refused allocate stores nothing new, so the old block, its size and its 40 characters
        // must all remain.
        s.allocate(500, 1);  // unchanged, content kept
        EXPECT_EQ(s.capacity(), 72);
        EXPECT_EQ(s.length(), 40);
    }
}

TEST(VornString, HugeRequestsDoNotOverflow) {
    VornString_Base s("abc");
    s.allocate(INT32_MAX, 1);  // cannot be rounded within 32 bits
    EXPECT_EQ(text(s), "abc");
    // Through a pointer of unknown extent and a count the compiler cannot
    // fold: the request is refused before any byte is read, which it cannot
    // prove (on 32-bit x86 it would warn of a copy of 2^31 - 1 bytes).
    const char* volatile one = "x";
    const volatile int32_t huge = INT32_MAX;
    s.append(one, huge);  // length + n + 1 overflows: nothing appended
    EXPECT_EQ(text(s), "abc");
}

}  // namespace

// The decimal text matches what the formatter prints, at both ends of the
// range and around every change of digit count.
TEST(VornString, AppendDecimalMatchesTheFormatter) {
    // The lowest value is written as a subtraction because its positive counterpart does not fit a
    // long long. For the same reason code that simply negates the number would overflow on it.
    const long long values[] = {0,
                                1,
                                -1,
                                9,
                                10,
                                -10,
                                99,
                                100,
                                2147483647LL,
                                -2147483647LL - 1,
                                9223372036854775807LL,
                                -9223372036854775807LL - 1};
    for (long long v : values) {
        // The prefix shows that the digits are added to the existing content and do not replace
        // it.
        VornString_Base out("x=");
        vornstring_append_decimal(out, v);
        char want[32];
        snprintf(want, sizeof want, "x=%lld", v);
        EXPECT_STREQ(want, out.c_str()) << v;
    }
}
