/*
 * Drives the readers that fill a VSTRING from a stream up to a newline, a NUL, a byte bound or the
 * end of input. One table gives reader, input and bound, and checks three results together: the
 * return value, the stored bytes, and what is left on the stream. run_reader maps the table's enum
 * to a call, so one loop serves readers with and without a bound. Further tests cover very long
 * lines and a bound of zero, which aborts.
 */
#include "util/vstring_vstream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "common/msg_regex.h"
#include "common/pipe_stream.h"
#include "util/msg.h"

using namespace vorn;
using vorn_test::msg_only;
using vorn_test::stream_over;

namespace {

// Drains the stream to show how far a reader went: taking one byte too many or too few changes the
// remainder.
std::string rest_of(VSTREAM* fp) {
    std::string rest;
    int c;
    while ((c = VSTREAM_GETC(fp)) != VSTREAM_EOF) rest += (char)c;
    return rest;
}

enum Reader { GET, NONL, NUL, GET_BOUND, NONL_BOUND, NUL_BOUND };

// bound is ignored by the first three readers; their table rows pass 0.
int run_reader(Reader r, VSTRING* vp, VSTREAM* fp, int bound) {
    switch (r) {
        case GET:
            return vstring_get(vp, fp);
        case NONL:
            return vstring_get_nonl(vp, fp);
        case NUL:
            return vstring_get_null(vp, fp);
        case GET_BOUND:
            return vstring_get_bound(vp, fp, bound);
        case NONL_BOUND:
            return vstring_get_nonl_bound(vp, fp, bound);
        case NUL_BOUND:
            return vstring_get_null_bound(vp, fp, bound);
    }
    return -2;
}

TEST(VstringVstreamTest, LineReaders) {
    initStderrlog();
    struct {
        Reader reader;
        std::string input;
        int bound;
        // The last byte read, even when it is not stored: NONL on "ab\r\ncd" returns the newline
        // but stores "ab\r". VSTREAM_EOF appears only when nothing was read.
        int result;
        std::string stored;
        std::string rest;
    } cases[] = {
        {GET, "abc\ndef", 0, '\n', "abc\n", "def"},
        {GET, "abc", 0, 'c', "abc", ""},
        {GET, "", 0, VSTREAM_EOF, "", ""},
        {GET, "a\r\n", 0, '\n', "a\r\n", ""},
        {NONL, "abc", 0, 'c', "abc", ""},
        {NONL, "\nx", 0, '\n', "", "x"},
        {NONL, "ab\r\ncd", 0, '\n', "ab\r", "cd"},
        {NONL, "", 0, VSTREAM_EOF, "", ""},
        {NUL, std::string("ab\0cd", 5), 0, 0, "ab", "cd"},
        {NUL, std::string("\0z", 2), 0, 0, "", "z"},
        {NUL, "tail", 0, 'l', "tail", ""},
        {GET_BOUND, "abcdef\n", 3, 'c', "abc", "def\n"},
        {GET_BOUND, "ab\ncd", 5, '\n', "ab\n", "cd"},
        {NONL_BOUND, "abcdef\n", 3, 'c', "abc", "def\n"},
        {NONL_BOUND, "ab\ncd", 3, '\n', "ab", "cd"},
        {NONL_BOUND, "abc\nd", 3, 'c', "abc", "\nd"},
        {NUL_BOUND, std::string("ab\0cd", 5), 3, 0, "ab", "cd"},
        {NUL_BOUND, "abcd", 2, 'b', "ab", "cd"},
        {NUL_BOUND, "", 2, VSTREAM_EOF, "", ""},
    };
    VSTRING* vp = vstring_alloc(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.reader) + ": \"" + c.input + "\"");
        // Leftover text proves that a reader replaces the contents, even on empty input.
        vstring_strcpy(vp, "old text");
        VSTREAM* fp = stream_over(c.input);
        ASSERT_NE(nullptr, fp);
        EXPECT_EQ(c.result, run_reader(c.reader, vp, fp, c.bound));
        EXPECT_EQ(c.stored, std::string(vstring_str(vp), VSTRING_LEN(vp)));
        EXPECT_EQ(0, vstring_str(vp)[VSTRING_LEN(vp)]);
        EXPECT_EQ(c.rest, rest_of(fp));
        vstream_fclose(fp);
    }
    vstring_free(vp);
}

TEST(VstringVstreamTest, LinesLongerThanTheStreamBuffer) {
    std::string long_line(10000, 'L');
    VSTREAM* fp = stream_over(long_line + "\nshort\n" + long_line);
    VSTRING* vp = vstring_alloc(1);
    EXPECT_EQ('\n', vstring_get_nonl(vp, fp));
    EXPECT_EQ(long_line, vstring_str(vp));
    EXPECT_EQ('\n', vstring_get_nonl(vp, fp));
    EXPECT_STREQ("short", vstring_str(vp));
    // The last line has no newline, so its final byte is returned; the end of input is reported by
    // the next call, with an empty string.
    EXPECT_EQ('L', vstring_get_nonl(vp, fp));
    EXPECT_EQ(long_line, vstring_str(vp));
    EXPECT_EQ(VSTREAM_EOF, vstring_get_nonl(vp, fp));
    EXPECT_STREQ("", vstring_str(vp));
    vstream_fclose(fp);
    vstring_free(vp);
}

TEST(VstringVstreamTest, BadBoundPanics) {
    initStderrlog();
    struct {
        Reader reader;
        const char* message;
    } cases[] = {
        {GET_BOUND, "vstring_get_bound: invalid bound 0"},
        {NONL_BOUND, "vstring_get_nonl_bound: invalid bound 0"},
        {NUL_BOUND, "vstring_get_null_bound: invalid bound 0"},
    };
    for (const auto& c : cases) {
        // Allocation and read both happen in the child, which aborts, so nothing is freed here.
        EXPECT_EXIT(
            {
                VSTRING* vp = vstring_alloc(1);
                run_reader(c.reader, vp, stream_over("x"), 0);
            },
            ::testing::KilledBySignal(SIGABRT), msg_only(c.message));
    }
}

}  // namespace
