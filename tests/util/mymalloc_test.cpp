/*
 * Checks an allocator that keeps a small header in front of each block and fills new memory with
 * 0xFF. The first tests use valid blocks and look at the fill, the header words and the copy
 * functions. The last one passes bad lengths, null pointers and blocks with a wrong header, each
 * in a death-test child that must abort with one exact message on stderr.
 */
#include "util/mymalloc.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>

#include "common/msg_regex.h"
#include "util/msg.h"

using namespace vorn;
using vorn_test::msg_only;

namespace {

class MymallocTest : public ::testing::Test {
  protected:
    void SetUp() override { initStderrlog(); }
};

// The cast matters because plain char may be signed, and then a 0xFF byte would compare as -1.
bool all_ff(const char* p, int n) {
    for (int i = 0; i < n; i++)
        if ((unsigned char)p[i] != 0xFF) return false;
    return true;
}

// Growing from 5 to 64 keeps the old five bytes and fills the 59 new ones; shrinking to 3 keeps
// the front.
TEST_F(MymallocTest, NewMemoryIsFilledWithFF) {
    char* p = mymalloc(5);
    EXPECT_TRUE(all_ff(p, 5));
    memcpy(p, "abcde", 5);
    p = myrealloc(p, 64);
    EXPECT_EQ(0, memcmp(p, "abcde", 5));
    EXPECT_TRUE(all_ff(p + 5, 59));
    p = myrealloc(p, 3);
    EXPECT_EQ(0, memcmp(p, "abc", 3));
    myfree(p);
}

TEST_F(MymallocTest, HeaderHoldsSignatureAndLength) {
    char* p = mymalloc(17);
    // The header is the eight bytes before the returned pointer: the signature word, then the
    // requested length.
    const uint32_t* hdr = (const uint32_t*)(const void*)(p - 8);
    EXPECT_EQ(0xDEADu, hdr[0]);
    EXPECT_EQ(17u, hdr[1]);
    myfree(p);
}

TEST_F(MymallocTest, Copies) {
    char* s = mystrdup("hello");
    EXPECT_STREQ("hello", s);
    myfree(s);

    // The count is an upper limit: 3 cuts the text, 10 stops at its end, and 0 or -1 gives an
    // empty string.
    struct {
        int n;
        const char* want;
    } cases[] = {{3, "abc"}, {10, "abcdef"}, {6, "abcdef"}, {0, ""}, {-1, ""}};
    for (const auto& c : cases) {
        char* d = mystrndup("abcdef", c.n);
        EXPECT_STREQ(c.want, d) << "n=" << c.n;
        myfree(d);
    }

    // Embedded zeros show that mymemdup goes by the length, not by a terminator.
    const char bytes[4] = {'a', 0, 'b', 0};
    char* m = mymemdup(bytes, 4);
    EXPECT_EQ(0, memcmp(bytes, m, 4));
    myfree(m);
}

// Blocks that the header cannot vouch for.
uint32_t foreign_block[4] = {0, 0, 0, 0};
// Has the right signature but length 0, so it passes the first check and fails the second, while
// foreign_block fails at the signature. Tests pass the address of element 2, eight bytes in, where
// a caller's data would begin.
uint32_t zero_length_block[4] = {0xDEAD, 0, 0, 0};

TEST_F(MymallocTest, MisuseIsAPanic) {
    struct Case {
        const char* what;
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {"mymalloc 0", [] { mymalloc(0); }, "mymalloc: requested length 0"},
        {"mymalloc -1", [] { mymalloc(-1); }, "mymalloc: requested length -1"},
        {"myrealloc 0", [] { myrealloc(mymalloc(4), 0); }, "myrealloc: requested length 0"},
        {"myrealloc null", [] { myrealloc(nullptr, 4); }, "myrealloc: null pointer input"},
        {"myrealloc foreign", [] { myrealloc((char*)&foreign_block[2], 4); },
         "myrealloc: corrupt or unallocated memory block"},
        {"myrealloc bad length", [] { myrealloc((char*)&zero_length_block[2], 4); },
         "myrealloc: corrupt memory block length"},
        {"myfree null", [] { myfree(nullptr); }, "myfree: null pointer input"},
        {"myfree foreign", [] { myfree((char*)&foreign_block[2]); },
         "myfree: corrupt or unallocated memory block"},
        {"myfree bad length", [] { myfree((char*)&zero_length_block[2]); },
         "myfree: corrupt memory block length"},
        {"myfree twice",
         [] {
             char* p = mymalloc(32);
             myfree(p);
             myfree(p);
         },
         "myfree: corrupt or unallocated memory block"},
        {"mystrdup null", [] { mystrdup(nullptr); }, "mystrdup: null pointer argument"},
        {"mystrndup null", [] { mystrndup(nullptr, 3); }, "mystrndup: null pointer argument"},
        {"mymemdup null", [] { mymemdup(nullptr, 3); }, "mymemdup: null pointer argument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The call runs in a child, so one abort does not stop the remaining cases.
        EXPECT_EXIT(c.call(), ::testing::KilledBySignal(SIGABRT), msg_only(c.message));
    }
}

}  // namespace
