// Attribute protocol on a socketpair, and the reconnecting client stream.
#include "util/attr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>
#include <string>

#include "common/log_capture.h"
#include "util/htable.h"
#include "util/listen.h"
#include "util/mymalloc.h"
#include "util/vstream.h"
#include "util/vstring.h"

using namespace vorn;

namespace {

// A socketpair: `writer` is a stream on one end, `peer` the raw other end.
struct Pair {
    // fds[0] is handed to the stream in the constructor and is not closed directly here; fds[1]
    // stays with this struct, and -1 marks it as already closed.
    int fds[2];
    VSTREAM* stream;
    Pair() {
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        stream = vstream_fdopen(fds[0], O_RDWR);
        // The warnings quote this path, so the expected texts below contain "test peer".
        vstream_control(stream, VSTREAM_CTL_PATH, "test peer", VSTREAM_CTL_END);
    }
    ~Pair() {
        vstream_fclose(stream);
        if (fds[1] >= 0) close(fds[1]);
    }
    std::string drain() {
        // Output may still sit in the stream's buffer, so it has to be flushed before the other
        // end can see it.
        vstream_fflush(stream);
        std::string out;
        char buf[4096];
        // MSG_DONTWAIT lets the loop end once the socket is empty; a blocking read would hang,
        // because the stream's end is still open.
        ssize_t n;
        while ((n = recv(fds[1], buf, sizeof(buf), MSG_DONTWAIT)) > 0) out.append(buf, n);
        return out;
    }
    // For input larger than the socket buffer: a child writes it all and
    // exits; our end of the writer is closed. The caller reaps the child.
    pid_t feed_from_child(const std::string& bytes) {
        // A write that does not fit in the socket buffer blocks until somebody reads, and the
        // reader is this very process, so the writing has to happen in another one.
        pid_t pid = fork();
        if (pid == 0) {
            (void)!write(fds[1], bytes.data(), bytes.size());
            // Leaves without running the exit handlers or flushing the stdio buffers copied from
            // the test process.
            _exit(0);
        }
        // As long as this copy stays open, the reader gets no end-of-input after the child exits.
        // Setting it to -1 keeps the destructor from closing the number a second time.
        close(fds[1]);
        fds[1] = -1;
        return pid;
    }
    // Sends the bytes in one write, so they must fit in the socket buffer. Closing afterwards
    // makes a scan that runs past the data see end-of-input instead of waiting. A failed ASSERT
    // returns from this helper only, not from the calling test.
    void feed(const std::string& bytes, bool then_close = true) {
        ASSERT_EQ((ssize_t)bytes.size(), write(fds[1], bytes.data(), bytes.size()));
        if (then_close) {
            close(fds[1]);
            fds[1] = -1;
        }
    }
};

// The length is explicit because construction from a plain C string would stop at the first NUL: 2
// + 3 + 2 + 3 + 1 = 11. The pieces are separate literals so that the digits after a NUL are not
// taken as part of its octal escape, as they would be in "\042".
const std::string kExample(
    "n\0"
    "42\0"
    "s\0"
    "ab\0"
    "\0",
    11);

TEST(AttrPrint, WritesNameValuePairsAndTerminator) {
    Pair p;
    EXPECT_EQ(0, attr_print0(p.stream, ATTR_FLAG_NONE, ATTR_TYPE_NUM, "n", 42u, ATTR_TYPE_STR, "s",
                             "ab", ATTR_TYPE_END));
    EXPECT_EQ(kExample, p.drain());

    EXPECT_EQ(0, attr_print0(p.stream, ATTR_FLAG_MORE, ATTR_TYPE_NUM, "n", 42u, ATTR_TYPE_STR, "s",
                             "ab", ATTR_TYPE_END));
    // With ATTR_FLAG_MORE the closing NUL is held back, which leaves the first 10 of the 11 bytes.
    EXPECT_EQ(kExample.substr(0, 10), p.drain());

    // The widest value of the type the list passes (unsigned long: 32 bits
    // on i386, 64 on x86-64); a wider argument would misalign the list.
    const unsigned long widest = std::numeric_limits<unsigned long>::max();
    EXPECT_EQ(0, attr_print0(p.stream, ATTR_FLAG_NONE, ATTR_TYPE_LONG, "l", widest, ATTR_TYPE_END));
    // Of the two NULs at the end, the first closes the value and the second closes the attribute
    // list.
    EXPECT_EQ(std::string("l\0", 2) + std::to_string(widest) + std::string("\0\0", 2), p.drain());
}

TEST(AttrScan, LongTakesExactlyTheRangeOfUnsignedLong) {
    const unsigned long widest = std::numeric_limits<unsigned long>::max();
    // The sum is meaningful only where unsigned long is narrower than unsigned long long. Where
    // both have 64 bits it wraps to 0, so the table below uses a literal instead.
    const std::string above = std::to_string(static_cast<unsigned long long>(widest) + 1);
    const struct {
        std::string text;
        int expect;
    } cases[] = {{std::to_string(widest), 1},
                 // 2^32 on i386, 2^64 (past every C type) on x86-64
                 {widest == 0xFFFFFFFFul ? above : "18446744073709551616", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Pair p;
        p.feed(std::string("l\0", 2) + c.text + std::string("\0\0", 2));
        vorn_test::LogCapture log;
        unsigned long l = 0;
        EXPECT_EQ(c.expect,
                  attr_scan0(p.stream, ATTR_FLAG_NONE, ATTR_TYPE_LONG, "l", &l, ATTR_TYPE_END));
        if (c.expect == 1) {
            EXPECT_EQ(widest, l);
        }
    }
}

TEST(AttrPrint, HashEntriesBecomeAttributes) {
    Pair p;
    HTABLE* table = htable_create(3);
    // The value is a string literal, which is why the table is later freed with a null free
    // function.
    htable_enter(table, "k", (char*)"v");
    EXPECT_EQ(0, attr_print0(p.stream, 0, ATTR_TYPE_HASH, table, ATTR_TYPE_END));
    EXPECT_EQ(std::string("k\0v\0\0", 5), p.drain());
    htable_free(table, nullptr);
}

TEST(AttrPrintDeathTest, BadFlagsAndTypes) {
    Pair p;
    EXPECT_EXIT(attr_print0(p.stream, 8, ATTR_TYPE_END), testing::KilledBySignal(SIGABRT),
                "attr_print0: bad flags: 0x8");
    EXPECT_EXIT(attr_print0(p.stream, 0, 9, ATTR_TYPE_END), testing::KilledBySignal(SIGABRT),
                "attr_print0: unknown type code: 9");
    EXPECT_EXIT(attr_scan0(p.stream, 0x10, ATTR_TYPE_END), testing::KilledBySignal(SIGABRT),
                "attr_scan0: bad flags: 0x10");
}

// One row of the scan table. Each row is scanned for a number n and then a string s; expect is the
// return value of attr_scan0, which is the number of attributes stored or -1 for broken input.
struct ScanCase {
    const char* label;
    std::string input;
    int flags;
    int expect;
    const char* warning;  // expected in the log, or null for none
    unsigned want_n = 0;  // values stored when the scan returns 2
    const char* want_s = nullptr;
};

TEST(AttrScan, ResultsAndWarnings) {
    // Rows with the same bytes but other flags show what a flag changes: a leading x is skipped
    // with flags 0 and both values arrive, while ATTR_FLAG_EXTRA stops there with 0 stored. An
    // extra z after s still gives 2, because both values were already in. End-of-input between
    // attributes is "premature", inside a name it is "unexpected". Numbers are bare digits up to
    // 4294967295, so one more, a sign or a leading blank gives -1.
    const ScanCase cases[] = {
        {"complete", kExample, ATTR_FLAG_STRICT, 2, nullptr, 42, "ab"},
        {"ends after n",
         std::string("n\0"
                     "42\0",
                     5),
         0, -1, "premature end-of-input on test peer while reading input attribute name"},
        {"only terminator", std::string("\0", 1), 0, 0, nullptr},
        {"only terminator, missing", std::string("\0", 1), ATTR_FLAG_MISSING, 0,
         "missing attribute n in input from test peer"},
        {"malformed number",
         std::string("n\0"
                     "12x\0"
                     "s\0"
                     "ab\0\0",
                     12),
         0, -1, "malformed numerical data from test peer while reading n: 12x"},
        {"cut inside a name",
         std::string("n\0"
                     "42\0"
                     "s",
                     6),
         0, -1, "unexpected end-of-input from test peer while reading input attribute name"},
        {"unexpected skipped",
         std::string("x\0"
                     "1\0"
                     "n\0"
                     "7\0"
                     "s\0"
                     "q\0\0",
                     13),
         0, 2, nullptr, 7, "q"},
        {"unexpected ends scan",
         std::string("x\0"
                     "1\0"
                     "n\0"
                     "7\0"
                     "s\0"
                     "q\0\0",
                     13),
         ATTR_FLAG_EXTRA, 0, "unexpected attribute x in input from test peer"},
        {"negative number",
         std::string("n\0"
                     "-1\0"
                     "s\0"
                     "ab\0\0",
                     12),
         0, -1, "malformed numerical data from test peer while reading n: -1"},
        {"signed number",
         std::string("n\0"
                     "+7\0"
                     "s\0"
                     "ab\0\0",
                     12),
         0, -1, "malformed numerical data from test peer while reading n: +7"},
        {"blank before number",
         std::string("n\0"
                     " 7\0"
                     "s\0"
                     "ab\0\0",
                     12),
         0, -1, "malformed numerical data from test peer while reading n:  7"},
        {"number too big",
         std::string("n\0"
                     "4294967296\0"
                     "s\0"
                     "ab\0\0",
                     20),
         0, -1, "malformed numerical data from test peer while reading n: 4294967296"},
        {"largest number",
         std::string("n\0"
                     "4294967295\0"
                     "s\0"
                     "ab\0\0",
                     20),
         0, 2, nullptr, 4294967295u, "ab"},
        {"extra before terminator",
         std::string("n\0"
                     "7\0"
                     "s\0"
                     "q\0"
                     "z\0"
                     "1\0\0",
                     13),
         ATTR_FLAG_EXTRA, 2, "unexpected attribute z in input from test peer", 7, "q"},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.label);
        Pair p;
        p.feed(c.input);
        // Created anew for each row, so the text checked below comes from this scan alone.
        vorn_test::LogCapture log;
        unsigned n = 0;
        VSTRING* s = vstring_alloc(10);
        EXPECT_EQ(c.expect, attr_scan0(p.stream, c.flags, ATTR_TYPE_NUM, "n", &n, ATTR_TYPE_STR,
                                       "s", s, ATTR_TYPE_END));
        // After any other result one or both values may not have been stored, so they are compared
        // only here.
        if (c.expect == 2) {
            EXPECT_EQ(c.want_n, n);
            EXPECT_STREQ(c.want_s, vstring_str(s));
        }
        // A row without a warning requires an empty log, so a stray message fails it too.
        if (c.warning)
            EXPECT_NE(std::string::npos, log.text().find(c.warning)) << log.text();
        else
            EXPECT_EQ("", log.text());
        vstring_free(s);
    }
}

TEST(AttrScan, MoreFlagLeavesTerminatorUnread) {
    Pair p;
    p.feed(kExample);
    unsigned n = 0;
    // The first scan stops after n, and the second picks up in the same stream at s and takes the
    // terminator. Each returns 1, its own count and not a running total.
    EXPECT_EQ(1, attr_scan0(p.stream, ATTR_FLAG_MORE, ATTR_TYPE_NUM, "n", &n, ATTR_TYPE_END));
    VSTRING* s = vstring_alloc(10);
    EXPECT_EQ(1, attr_scan0(p.stream, 0, ATTR_TYPE_STR, "s", s, ATTR_TYPE_END));
    EXPECT_STREQ("ab", vstring_str(s));
    vstring_free(s);
}

TEST(AttrScan, HashTableStopsAtEntryLimit) {
    std::string input;
    // One pair more than the limit of 1024, so the last one must be turned away.
    for (int i = 0; i < 1025; i++) {
        input += "k" + std::to_string(i);
        input.push_back('\0');
        input += "v";
        input.push_back('\0');
    }
    input.push_back('\0');
    Pair p;
    pid_t pid = p.feed_from_child(input);
    vorn_test::LogCapture log;
    HTABLE* table = htable_create(10);
    // Reaching the limit is not reported as -1: the scan returns the number of entries it stored
    // and logs a warning.
    EXPECT_EQ(1024, attr_scan0(p.stream, 0, ATTR_TYPE_HASH, table, ATTR_TYPE_END));
    EXPECT_EQ(1024, table->used);
    EXPECT_NE(std::string::npos,
              log.text().find("attribute count exceeds limit 1024 in input from test peer"));
    // The scan fills the table with allocated values, so they are released with it, unlike the
    // literal in the print test above.
    htable_free(table, myfree);
    waitpid(pid, nullptr, 0);
}

// Names and values longer than the limit are malformed input; the scan
// stops after reading no more than the limit, whatever the client sends.
TEST(AttrScan, NamesAndValuesAreBounded) {
    // Puts the global limit back on every way out of the test, including a failed assertion. The
    // old value is saved when restore is constructed, which has to come before the limit is
    // changed.
    struct Restore {
        int saved = var_attr_length_limit;
        ~Restore() { var_attr_length_limit = saved; }
    } restore;
    var_attr_length_limit = 16;
    // The two lengths on either side of the limit: 16 is accepted and 17 refused.
    const std::string at(16, 'a'), over(17, 'b');
    struct Case {
        const char* label;
        std::string input;
        int expect;
        const char* warning;
    } cases[] = {
        {"value at the limit", std::string("s\0", 2) + at + std::string("\0\0", 2), 1, nullptr},
        {"value over the limit", std::string("s\0", 2) + over + std::string("\0\0", 2), -1,
         "string length exceeds limit 16 in input from test peer while reading input attribute "
         "value"},
        {"name over the limit",
         over + std::string("\0"
                            "x\0\0",
                            4),
         -1,
         "string length exceeds limit 16 in input from test peer while reading input attribute "
         "name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Pair p;
        p.feed(c.input);
        vorn_test::LogCapture log;
        VSTRING* v = vstring_alloc(10);
        EXPECT_EQ(c.expect, attr_scan0(p.stream, 0, ATTR_TYPE_STR, "s", v, ATTR_TYPE_END));
        if (c.warning)
            EXPECT_NE(std::string::npos, log.text().find(c.warning)) << log.text();
        else
            EXPECT_EQ(at, vstring_str(v));
        vstring_free(v);
    }

    // With the built-in limit, a value of 1 MB is refused after about 64 KB.
    var_attr_length_limit = DEF_ATTR_LENGTH_LIMIT;
    // The value needs no terminator, because the scan gives up long before its end.
    const std::string huge = std::string("s\0", 2) + std::string(1 << 20, 'h');
    Pair p;
    pid_t pid = p.feed_from_child(huge);
    vorn_test::LogCapture log;
    VSTRING* v = vstring_alloc(10);
    EXPECT_EQ(-1, attr_scan0(p.stream, 0, ATTR_TYPE_STR, "s", v, ATTR_TYPE_END));
    // A refused value leaves the string empty instead of holding the part already read.
    EXPECT_EQ(0, VSTRING_LEN(v));
    vstring_free(v);
    // Reading the rest does two jobs. It measures how much the scan left behind, and it lets the
    // child finish its write; without it the child would stay blocked and the waitpid below would
    // never return.
    size_t left = 0;
    char buf[65536];
    int n;
    while ((n = vstream_fread(p.stream, buf, sizeof(buf))) > 0) left += (size_t)n;
    // Out of the 1 MB value, no more than the limit, one further byte and one stream buffer may be
    // gone. A scan that read on to the end of the value before refusing it would leave far less.
    EXPECT_GE(left, (size_t)(1 << 20) - DEF_ATTR_LENGTH_LIMIT - 1 - VSTREAM_BUFSIZE);
    waitpid(pid, nullptr, 0);
}

TEST(AttrScan, HashKeepsFirstValueOfDuplicate) {
    Pair p;
    p.feed(
        std::string("a\0"
                    "1\0"
                    "a\0"
                    "2\0\0",
                    9));
    HTABLE* table = htable_create(10);
    // Both pairs count toward the result, although the second value for "a" is not kept.
    EXPECT_EQ(2, attr_scan0(p.stream, 0, ATTR_TYPE_HASH, table, ATTR_TYPE_END));
    EXPECT_STREQ("1", htable_find(table, "a"));
    htable_free(table, myfree);
}

}  // namespace
