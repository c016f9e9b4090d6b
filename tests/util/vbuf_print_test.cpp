/*
 * Compares the string formatter with the C library's snprintf, and pins down fixed results where
 * its rules need spelling out: formats cut short, %m, and conversions it refuses. The fixture
 * string starts at one byte, so its buffer has to grow as text is added. Formats that are not
 * literals, or that the compiler would object to, go through a variadic wrapper that hides them
 * from its checks.
 */
#include "util/vbuf_print.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/msg_regex.h"
#include "util/msg.h"
#include "util/vstring.h"

using namespace vorn;
using vorn_test::msg_only;

#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

namespace {

// Formats outside the compiler's printf checks: some cases are formats the
// checker rightly frowns on.
VSTRING* unchecked_sprintf(VSTRING* vp, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vstring_vsprintf(vp, fmt, ap);
    va_end(ap);
    return vp;
}

class VbufPrintTest : public ::testing::Test {
  protected:
    void SetUp() override {
        initStderrlog();
        vp = vstring_alloc(1);
    }
    void TearDown() override { vstring_free(vp); }
    VSTRING* vp = nullptr;

    // Formats the same way with vbuf_print and snprintf and compares.
    template <class... A>
    void expect_like_snprintf(const char* fmt, A... args) {
        std::vector<char> want(4096);
        int n = snprintf(want.data(), want.size(), fmt, args...);
        // A result of 4096 or more would mean that snprintf cut the expected text short, leaving
        // only a partial string to compare with.
        ASSERT_LT(n, (int)want.size());
        unchecked_sprintf(vp, fmt, args...);
        // Both sides are built with explicit lengths, so a wrong VSTRING_LEN fails even when the
        // text up to the null byte agrees.
        EXPECT_EQ(std::string(want.data(), n), std::string(vstring_str(vp), VSTRING_LEN(vp)))
            << "format \"" << fmt << "\"";
    }
};

TEST_F(VbufPrintTest, AgreesWithSnprintf) {
    expect_like_snprintf("plain text");
    expect_like_snprintf("100%% sure %%");
    expect_like_snprintf("%d|%d|%d", 0, -5, INT_MIN);
    expect_like_snprintf("[%5d][%-5d][%+d][%05d][%-+5d][%+05d]", 42, 42, 42, 42, 42, -42);
    // A negative width from the argument list means left-justify: -6 with 42 gives 42 and four
    // spaces. The last case shows that a width of 3 does not cut 12345.
    expect_like_snprintf("[%*d][%*d][%-*d]", 6, 42, -6, 42, 3, 12345);
    expect_like_snprintf("[%.3d][%.*d][%8.3d][%.0d]", 7, 4, 7, 7, 0);
    expect_like_snprintf("[%ld][%ld][%lu][%lx][%lX][%lo]", LONG_MAX, LONG_MIN, ULONG_MAX,
                         0xdeadbeefL, 0xabcL, 8L);
    expect_like_snprintf("[%u][%x][%X][%o][%08x]", 4000000000u, 255, 255, 8, 0xbeef);
    expect_like_snprintf("[%c][%5c][%-3c]", 'a', 'b', 'c');
    expect_like_snprintf("[%s][%10s][%-10s][%.2s][%5.1s][%.*s][%*s]", "abc", "abc", "abc", "abc",
                         "abc", 1, "abc", 4, "abc");
    expect_like_snprintf("[%e][%f][%g][%10.4f][%-12.3e][%+.2f][%.0f]", 1.5e-10, 3.14159, 0.0001,
                         2.71828, 12345.678, 2.5, 99.5);
    expect_like_snprintf("[%f]", 1e300);
    // Needs 302 characters: a zero, the point and 300 digits. The space set aside for a number
    // therefore has to follow the precision.
    expect_like_snprintf("[%.300f]", 1.0 / 3);
    expect_like_snprintf("[%p]", (void*)0x1234);
    expect_like_snprintf("%d %d %d %u %u %ld %ld %lu %c%c", 0, INT_MAX, INT_MIN, 0u, UINT_MAX, 0L,
                         LONG_MIN, ULONG_MAX, 'a', 'z');
    expect_like_snprintf("%s=%d, %s=%5.2f, %c%c", "alpha", 1, "beta", 2.25, 'o', 'k');
}

TEST_F(VbufPrintTest, CasesFromTheFormatterRules) {
    vstring_sprintf(vp, "%5s", "ab");
    EXPECT_STREQ("   ab", vstring_str(vp));
    // The minus overrides the zero flag, so 7 becomes +7 padded with three spaces to a width of 5.
    unchecked_sprintf(vp, "%-+05d|", 7);
    EXPECT_STREQ("+7   |", vstring_str(vp));
    // A negative '*' precision counts as none.
    vstring_sprintf(vp, "[%.*s]", -1, "abcdef");
    EXPECT_STREQ("[abcdef]", vstring_str(vp));
    // A format that ends inside a conversion stops there.
    unchecked_sprintf(vp, "abc%5");
    EXPECT_STREQ("abc", vstring_str(vp));
    unchecked_sprintf(vp, "abc%-");
    EXPECT_STREQ("abc", vstring_str(vp));
    // A null string argument prints as the C library prints it.
    unchecked_sprintf(vp, "[%s]", (const char*)nullptr);
    EXPECT_STREQ("[(null)]", vstring_str(vp));
}

TEST_F(VbufPrintTest, LongStrings) {
    std::string big(2000, 'k');
    // The odd letter in the middle exposes blocks copied twice or out of order.
    big[1000] = 'M';
    vstring_sprintf(vp, "<%s>", big.c_str());
    EXPECT_EQ("<" + big + ">", std::string(vstring_str(vp)));
    vstring_sprintf(vp, "%2100s", big.c_str());
    EXPECT_EQ(std::string(100, ' ') + big, std::string(vstring_str(vp)));
    vstring_sprintf(vp, "%.1500s", big.c_str());
    EXPECT_EQ(big.substr(0, 1500), std::string(vstring_str(vp)));
    std::string fmt(5000, 'f');
    unchecked_sprintf(vp, fmt.c_str());
    EXPECT_EQ(fmt, std::string(vstring_str(vp)));
}

TEST_F(VbufPrintTest, PercentM) {
    errno = EACCES;
    vstring_sprintf(vp, "open: %m (%d)", 3);
    EXPECT_EQ(std::string("open: ") + strerror(EACCES) + " (3)", vstring_str(vp));
    // Width and precision are ignored; no argument is consumed.
    errno = ENOENT;
    vstring_sprintf(vp, "%20.3m|%s", "next");
    EXPECT_EQ(std::string(strerror(ENOENT)) + "|next", vstring_str(vp));
}

TEST_F(VbufPrintTest, AppendsToWhateverIsThere) {
    vstring_strcpy(vp, "head:");
    // 2.25 is exact in binary and rounds half to even, giving 2.2; zeros then fill it up to five
    // characters.
    vstring_sprintf_append(vp, "%05.1f", 2.25);
    EXPECT_STREQ("head:002.2", vstring_str(vp));
}

TEST_F(VbufPrintTest, ThreadsFormatAtTheSameTime) {
    std::vector<std::thread> threads;
    // One counter per thread, so the threads write to separate elements and need no lock.
    int bad[4] = {0, 0, 0, 0};
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t, &bad] {
            VSTRING* v = vstring_alloc(8);
            char want[128];
            for (int i = 0; i < 20000; i++) {
                // Widths run from 3 to 11 and differ between threads at the same i, so formatter
                // state shared by mistake could show up as a mismatch.
                int w = 3 + (i + t) % 9;
                vstring_sprintf(v, "%*d|%-*s|%.*f", w, i, w, "ab", t, i / 7.0);
                snprintf(want, sizeof(want), "%*d|%-*s|%.*f", w, i, w, "ab", t, i / 7.0);
                if (strcmp(want, vstring_str(v)) != 0) bad[t]++;
            }
            vstring_free(v);
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; t++) EXPECT_EQ(0, bad[t]) << "thread " << t;
}

TEST_F(VbufPrintTest, UnknownConversionPanics) {
    struct {
        const char* fmt;
        const char* message;
    } cases[] = {
        {"%q", "vbuf_print: unknown format type: q"},
        {"%i", "vbuf_print: unknown format type: i"},
        {"%#x", "vbuf_print: unknown format type: #"},
        {"%0-5d", "vbuf_print: unknown format type: -"},
        {"%lld", "vbuf_print: unknown format type: l"},
    };
    // The letter in each message is where parsing stopped: in %lld the second l, and in %0-5d the
    // minus, which is accepted ahead of the zero but not after it. %i is refused although printf
    // knows it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fmt);
        EXPECT_EXIT(unchecked_sprintf(vp, c.fmt, 1), ::testing::KilledBySignal(SIGABRT),
                    msg_only(c.message));
    }
}

}  // namespace
