/*
 * Exercises the growable string buffer through its calls and through the raw counters in vbuf, so
 * a change to the growth or terminator rules shows up here. The fixture gives each test a fresh
 * VSTRING of one byte, which makes growth part of ordinary use. Contents are compared as C strings
 * where a terminator is due, and by counted length through text_of where NULs may be embedded.
 * Misuse ends in SIGABRT, so the last test runs those calls in child processes.
 */
#include "util/vstring.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <string>

#include "common/msg_regex.h"
#include "util/msg.h"
#include "util/mymalloc.h"

using namespace vorn;
using vorn_test::msg_only;

namespace {

class VstringTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The panic test matches what the dying child wrote to stderr, so logging must be set up
        // before the test body.
        initStderrlog();
        vp = vstring_alloc(1);
    }
    void TearDown() override { vstring_free(vp); }
    VSTRING* vp = nullptr;
};

std::string text_of(VSTRING* vp) { return std::string(vstring_str(vp), VSTRING_LEN(vp)); }

TEST_F(VstringTest, GrowsFromOneByteAndStaysTerminated) {
    std::string hundred(100, 'q');
    vstring_strcat(vp, hundred.c_str());
    EXPECT_EQ(100, VSTRING_LEN(vp));
    EXPECT_STREQ(hundred.c_str(), vstring_str(vp));
    EXPECT_GT(vp->vbuf.len, 100);
    // cnt is the free room: the terminator is written but not counted as used.
    EXPECT_EQ(vp->vbuf.len - 100, vp->vbuf.cnt);
}

TEST_F(VstringTest, FullStringAtLeastDoubles) {
    VSTRING* s = vstring_alloc(4);
    // Four characters fill the buffer exactly; only the fifth makes it grow, from 4 to 8.
    for (int i = 0; i < 4; i++) VSTRING_ADDCH(s, 'a');
    EXPECT_EQ(4, s->vbuf.len);
    VSTRING_ADDCH(s, 'b');
    EXPECT_EQ(8, s->vbuf.len);
    // A request larger than the buffer grows it by the request.
    VSTRING_SPACE(s, 100);
    // Five of 8 bytes are used, so 3 are free and 97 are lacking; that exceeds the length of 8 and
    // is added instead of doubling.
    EXPECT_EQ(8 + 97, s->vbuf.len);
    EXPECT_GE(s->vbuf.cnt, 100);
    VSTRING_TERMINATE(s);
    EXPECT_STREQ("aaaab", vstring_str(s));
    vstring_free(s);
}

TEST_F(VstringTest, CopyAndAppendFamilies) {
    vstring_strcpy(vp, "hello");
    vstring_strcat(vp, " world");
    EXPECT_STREQ("hello world", vstring_str(vp));

    struct {
        // A count past the source's end stops at its end; zero and negative counts copy nothing
        // but still leave a terminated string.
        int n;
        const char* want;
    } ncases[] = {{3, "abc"}, {10, "abcdef"}, {0, ""}, {-4, ""}};
    for (const auto& c : ncases) {
        vstring_strncpy(vp, "abcdef", c.n);
        EXPECT_STREQ(c.want, vstring_str(vp)) << c.n;
        vstring_strcpy(vp, "x");
        vstring_strncat(vp, "abcdef", c.n);
        EXPECT_EQ(std::string("x") + c.want, vstring_str(vp)) << c.n;
    }

    // The mem forms move exact bytes, NULs included, and write no terminator.
    vstring_strcpy(vp, "zzzzzzzz");
    vstring_memcpy(vp, "a\0b", 3);
    EXPECT_EQ(3, VSTRING_LEN(vp));
    EXPECT_EQ('z', vstring_str(vp)[3]);
    vstring_memcat(vp, "\0c", 2);
    EXPECT_EQ(std::string("a\0b\0c", 5), text_of(vp));
}

TEST_F(VstringTest, Truncate) {
    vstring_strcpy(vp, "abcdef");
    vstring_truncate(vp, 10);
    EXPECT_STREQ("abcdef", vstring_str(vp));
    EXPECT_EQ(6, VSTRING_LEN(vp));
    vstring_truncate(vp, 2);
    EXPECT_EQ(2, VSTRING_LEN(vp));
    // Truncating only moves the length, so the end is written before a C string comparison.
    VSTRING_TERMINATE(vp);
    EXPECT_STREQ("ab", vstring_str(vp));
    vstring_truncate(vp, 0);
    EXPECT_EQ(0, VSTRING_LEN(vp));
}

TEST_F(VstringTest, SprintfReplacesAndAppendAdds) {
    vstring_sprintf(vp, "%d-%s", 12, "ab");
    EXPECT_STREQ("12-ab", vstring_str(vp));
    vstring_sprintf_append(vp, "+%c", 'z');
    EXPECT_STREQ("12-ab+z", vstring_str(vp));
    vstring_sprintf(vp, "%s", "");
    EXPECT_STREQ("", vstring_str(vp));
}

TEST_F(VstringTest, ImportExport) {
    // Import takes over the block itself, so it must come from the mymalloc family: 8 characters
    // plus the terminator give a length of 9.
    VSTRING* s = vstring_import(mystrdup("imported"));
    EXPECT_EQ(8, VSTRING_LEN(s));
    EXPECT_EQ(9, s->vbuf.len);
    EXPECT_EQ(1, s->vbuf.cnt);
    EXPECT_EQ(0, s->vbuf.flags);
    EXPECT_EQ(0, s->maxlen);
    vstring_strcat(s, " and grown");
    EXPECT_STREQ("imported and grown", vstring_str(s));
    // Export hands the text to the caller, who frees it; s must not be freed as well.
    char* text = vstring_export(s);
    EXPECT_STREQ("imported and grown", text);
    myfree(text);  // a guarded block: this would panic otherwise
}

TEST_F(VstringTest, Ctl) {
    vstring_ctl(vp, VSTRING_CTL_MAXLEN, 30, VSTRING_CTL_END);
    EXPECT_EQ(30, vp->maxlen);
}

TEST_F(VstringTest, MisuseIsAPanic) {
    struct Case {
        const char* what;
        std::function<void(VSTRING*)> call;
        const char* message;
    } cases[] = {
        {"alloc 0", [](VSTRING*) { vstring_alloc(0); }, "vstring_alloc: bad length 0"},
        {"truncate", [](VSTRING* v) { vstring_truncate(v, -1); },
         "vstring_truncate: bad length -1"},
        {"ctl maxlen", [](VSTRING* v) { vstring_ctl(v, VSTRING_CTL_MAXLEN, -1, VSTRING_CTL_END); },
         "vstring_ctl: bad max length -1"},
        {"ctl code", [](VSTRING* v) { vstring_ctl(v, 5, 0, VSTRING_CTL_END); },
         "vstring_ctl: unknown code: 5"},
        {"read", [](VSTRING* v) { v->vbuf.get_ready(&v->vbuf); },
         "vstring_buf_get: write-only buffer"},
        {"space", [](VSTRING* v) { VSTRING_SPACE(v, -1); }, "vstring_buf_space: bad length -1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The abort happens in a forked child, so vp stays usable for the next case and for
        // TearDown.
        EXPECT_EXIT(c.call(vp), ::testing::KilledBySignal(SIGABRT), msg_only(c.message));
    }
}

}  // namespace
