// Chat line I/O: the plain readers, the content budget, and the mapping of
// end of input, write failures and timeouts to quit/chatError/reason.
#include "chat/chat_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <string>

#include "chat_test_util.h"
#include "util/vstream.h"
#include "util/vstring.h"

using namespace vorn;
using vorn_test::TestState;

namespace {

// A read stream over a pipe holding `data`, already at end of input.
VSTREAM* stream_with(const std::string& data) {
    int fds[2];
    if (pipe(fds) != 0) return nullptr;
    if (write(fds[1], data.data(), data.size()) != (ssize_t)data.size()) abort();
    close(fds[1]);
    return vstream_fdopen(fds[0], O_RDONLY);
}

// Both ends of a UNIX-domain socket pair; the first end as a stream.
struct Pair {
    VSTREAM* stream = nullptr;
    int peer = -1;
    Pair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
        stream = vstream_fdopen(fds[0], O_RDWR);
        peer = fds[1];
    }
    ~Pair() {
        if (stream) vstream_fclose(stream);
        if (peer >= 0) close(peer);
    }
    void send(const std::string& s) const {
        if (write(peer, s.data(), s.size()) != (ssize_t)s.size()) abort();
    }
};

// Counts that span several refills of the stream buffer, with every byte
// value: message_get stores exactly count bytes in order (NULs and bytes
// above 127 included), returns the last as 0..255, and leaves the rest for
// the next read.
TEST(ChatMessageGet, CountsAcrossRefillsKeepEveryByte) {
    std::string data;
    for (int i = 0; i < 20000; ++i) data += static_cast<char>((i * 7 + 3) & 255);
    data += '\xff';
    VSTREAM* s = stream_with(data);
    VSTRING* buf = vstring_alloc(1);
    size_t at = 0;
    for (long count : {1L, 4L, 4095L, 9000L, 6900L}) {
        const int last = message_get(buf, s, count);
        ASSERT_EQ(count, VSTRING_LEN(buf)) << count;
        EXPECT_EQ(0, memcmp(data.data() + at, vstring_str(buf), count)) << count;
        at += count;
        EXPECT_EQ(static_cast<unsigned char>(data[at - 1]), last) << count;
    }
    EXPECT_EQ(255, message_get(buf, s, 50));  // the final 0xff, then end of input
    EXPECT_EQ(1, VSTRING_LEN(buf));
    EXPECT_EQ(-1, message_get(buf, s, 50));
    vstream_fclose(s);
    vstring_free(buf);
}

TEST(ChatMessageGet, ReadersStoreAndReturnTheLastCharacter) {
    VSTRING* buf = vstring_alloc(4);
    VSTREAM* s = stream_with("abcdefg|hi\r\nxyz");
    EXPECT_EQ('c', message_get(buf, s, 3));
    EXPECT_STREQ("abc", vstring_str(buf));
    EXPECT_EQ('d', message_get(buf, s, 0));  // a count below 1 reads one
    EXPECT_STREQ("d", vstring_str(buf));
    EXPECT_EQ('|', message_get_to(buf, s, '|'));
    EXPECT_STREQ("efg|", vstring_str(buf));
    EXPECT_EQ('i', message_get_bound(buf, s, '\n', 2));
    EXPECT_STREQ("hi", vstring_str(buf));
    EXPECT_EQ('\n', message_get_bound(buf, s, '\n', 10));
    EXPECT_STREQ("\r\n", vstring_str(buf));        // carriage return kept
    EXPECT_EQ('z', message_get_to(buf, s, '\n'));  // end of input ends it
    EXPECT_STREQ("xyz", vstring_str(buf));
    EXPECT_EQ(-1, message_get(buf, s, 5));
    EXPECT_EQ(0, VSTRING_LEN(buf));
    EXPECT_STREQ("", vstring_str(buf));
    EXPECT_EQ(-1, message_get_to(buf, s, '\n'));
    EXPECT_EQ(-1, message_get_bound(buf, s, '\n', 3));
    vstream_fclose(s);
    vstring_free(buf);
}

// Hands out at most three bytes per read, so that fields and limits fall
// across refills of the stream buffer.
int read_three(int fd, void* buf, unsigned len, int, void*) {
    return static_cast<int>(read(fd, buf, len < 3 ? len : 3));
}

// The readers move buffered runs at once; a run that ends before the
// delimiter or the limit continues after the next refill, a delimiter that
// is no byte value matches nothing, and NUL bytes are data.
TEST(ChatMessageGet, RunsAcrossRefillsKeepTheCharacterRules) {
    const std::string nul("n\0l|", 4);
    const std::string big(10000, 'x');
    VSTREAM* s = stream_with("abcdefgh|ij|kl" + nul + "mn|op|" + big + "\n");
    vstream_control(s, VSTREAM_CTL_READ_FN, read_three, VSTREAM_CTL_END);
    VSTRING* buf = vstring_alloc(4);
    // How: t message_get_to, b message_get_bound, c message_get.
    const struct {
        char how;
        int delimiter, limit, last;
        std::string text;
    } steps[] = {
        {'t', '|', 0, '|', "abcdefgh|"},
        {'b', '|', 1, 'i', "i"},  // a bound of one, after a refill
        {'b', '|', 100, '|', "j|"},
        {'c', 0, 4, 0, std::string("kln\0", 4)},  // a run may hold a NUL
        {'t', '|', 0, '|', "l|"},
        {'b', '|' + 256, 6, '|', "mn|op|"},  // no byte value: not a delimiter
        {'t', '\n', 0, '\n', big + "\n"},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.text.substr(0, 20));
        const int got = st.how == 't'   ? message_get_to(buf, s, st.delimiter)
                        : st.how == 'b' ? message_get_bound(buf, s, st.delimiter, st.limit)
                                        : message_get(buf, s, st.limit);
        EXPECT_EQ(st.last, got);
        EXPECT_EQ(st.text, std::string(vstring_str(buf), VSTRING_LEN(buf)));
        EXPECT_EQ(0, vstring_str(buf)[VSTRING_LEN(buf)]);
    }
    EXPECT_EQ(-1, message_get_to(buf, s, '\n'));
    vstream_fclose(s);
    vstring_free(buf);
}

TEST(ChatMessageGetDeathTest, InvalidBoundPanics) {
    VSTRING* buf = vstring_alloc(4);
    VSTREAM* s = stream_with("abc");
    EXPECT_EXIT(message_get_bound(buf, s, '\n', 0), ::testing::KilledBySignal(SIGABRT),
                "message_get_bound: invalid bound 0");
    vstream_fclose(s);
    vstring_free(buf);
}

TEST(ChatGet, ContentBudget) {
    Pair p;
    TestState st;
    st.initState(p.stream, "test");
    p.send("hello world\nmore\n");
    st.contentLimited = 1;
    st.contentLeft = 0;
    EXPECT_EQ(-1, chat_get(&st, p.stream, st.buffer, '\n', 0));
    EXPECT_EQ(0, st.quit);
    EXPECT_EQ(0, vstream_peek(p.stream));  // nothing was read
    st.contentLeft = 5;
    EXPECT_EQ('\n', chat_get(&st, p.stream, st.buffer, '\n', 0));
    EXPECT_STREQ("hello world\n", vstring_str(st.buffer));
    EXPECT_EQ(5 - 12, st.contentLeft);
    EXPECT_EQ(-1, chat_fgets(&st, p.stream, st.buffer, 3));
    st.contentLimited = 0;
    EXPECT_EQ('m', chat_fgets(&st, p.stream, st.buffer, 1));
    EXPECT_EQ(0, st.quit);
    EXPECT_EQ(0, st.chatError);
}

TEST(ChatGet, EndOfInputEndsTheConversation) {
    Pair p;
    TestState st;
    st.initState(p.stream, "test");
    p.send("ab");
    shutdown(p.peer, SHUT_WR);
    EXPECT_EQ('b', chat_get(&st, p.stream, st.buffer, '\n', 0));
    EXPECT_EQ(1, st.quit);  // end of input after the partial line
    EXPECT_EQ(CHAT_ERR_LOST, st.chatError);
    EXPECT_STREQ("lost connection", st.reason.c_str());
    st.resetChat();
    EXPECT_EQ(0, st.quit);
    EXPECT_EQ(-1, chat_fgets(&st, p.stream, st.buffer, 4));
    EXPECT_EQ(1, st.quit);
    EXPECT_STREQ("lost connection", st.reason.c_str());
}

TEST(ChatGet, TimeoutIsReportedAsTimeout) {
    Pair p;
    TestState st;
    st.initState(p.stream, "test");
    chat_timeout_setup(p.stream, 1);
    EXPECT_EQ(-1, chat_get(&st, p.stream, st.buffer, '\n', 5));
    EXPECT_EQ(CHAT_ERR_TIMEOUT, st.chatError);
    EXPECT_STREQ("timeout", st.reason.c_str());
    EXPECT_EQ(1, st.quit);
    // The next operation starts with clear flags.
    p.send("x\n");
    st.resetChat();
    EXPECT_EQ('\n', chat_get(&st, p.stream, st.buffer, '\n', 5));
    EXPECT_EQ(0, st.quit);
}

// The service loop's streams wait through the socket's own time limits;
// timeouts, data, end of input and a vanished peer must look as they do
// with the timed I/O. Both ways, one table.
TEST(ChatSocketTimeouts, BehaveAsTheTimedIo) {
    signal(SIGPIPE, SIG_IGN);
    for (bool socket_limits : {false, true}) {
        SCOPED_TRACE(socket_limits ? "socket limits" : "timed I/O");
        Pair p;
        TestState st;
        st.initState(p.stream, "test");
        chat_timeout_setup(p.stream, 1);
        if (socket_limits) {
            ASSERT_EQ(0, chat_socket_timeouts(p.stream));
        }
        EXPECT_EQ(-1, chat_get(&st, p.stream, st.buffer, '\n', 5));
        EXPECT_EQ(CHAT_ERR_TIMEOUT, st.chatError);
        EXPECT_STREQ("timeout", st.reason.c_str());
        // A changed stream timeout applies to the next transfer.
        st.resetChat();
        vstream_control(p.stream, VSTREAM_CTL_TIMEOUT, 2, VSTREAM_CTL_END);
        const time_t before = time(nullptr);
        EXPECT_EQ(-1, chat_get(&st, p.stream, st.buffer, '\n', 5));
        EXPECT_EQ(CHAT_ERR_TIMEOUT, st.chatError);
        EXPECT_GE(time(nullptr) - before, 1);
        st.resetChat();
        p.send("ab\ncd");
        EXPECT_EQ('\n', chat_get(&st, p.stream, st.buffer, '\n', 0));
        EXPECT_STREQ("ab\n", vstring_str(st.buffer));
        EXPECT_EQ(3, chat_fputs(&st, "ok\n", 3, p.stream));
        EXPECT_EQ(0, vstream_fflush(p.stream));
        char got[4] = {0};
        EXPECT_EQ(3, read(p.peer, got, 3));
        shutdown(p.peer, SHUT_WR);
        EXPECT_EQ('d', chat_get(&st, p.stream, st.buffer, '\n', 0));
        EXPECT_EQ(CHAT_ERR_LOST, st.chatError);
        st.resetChat();
        close(p.peer);
        p.peer = -1;
        std::string big(3 * VSTREAM_BUFSIZE, 'x');
        EXPECT_LT(chat_fputs(&st, big.data(), (int)big.size(), p.stream), (int)big.size());
        EXPECT_EQ(CHAT_ERR_LOST, st.chatError);
        EXPECT_STREQ("lost connection", st.reason.c_str());
    }
}

// Anything but one blocking stream socket keeps the timed I/O.
TEST(ChatSocketTimeouts, OnlyForOneBlockingStreamSocket) {
    VSTREAM* piped = stream_with("x");
    chat_timeout_setup(piped, 1);
    EXPECT_EQ(-1, chat_socket_timeouts(piped));
    vstream_fclose(piped);
    Pair p;
    chat_timeout_setup(p.stream, 1);
    fcntl(vstream_fileno(p.stream), F_SETFL, O_NONBLOCK);
    EXPECT_EQ(-1, chat_socket_timeouts(p.stream));
}

TEST(ChatFputs, CompleteAndFailedWrites) {
    signal(SIGPIPE, SIG_IGN);
    Pair p;
    TestState st;
    st.initState(p.stream, "test");
    EXPECT_EQ(5, chat_fputs(&st, "hello", 5, p.stream));
    EXPECT_EQ(1, st.responded);
    EXPECT_EQ(0, vstream_fflush(p.stream));
    char got[8] = {0};
    EXPECT_EQ(5, read(p.peer, got, sizeof(got)));
    EXPECT_STREQ("hello", got);

    st.resetChat();
    close(p.peer);
    p.peer = -1;
    std::string big(3 * VSTREAM_BUFSIZE, 'x');
    EXPECT_LT(chat_fputs(&st, big.data(), (int)big.size(), p.stream), (int)big.size());
    EXPECT_EQ(0, st.responded);
    EXPECT_EQ(1, st.quit);
    EXPECT_EQ(CHAT_ERR_LOST, st.chatError);
    EXPECT_STREQ("lost connection", st.reason.c_str());
}

TEST(ChatFputsDeathTest, NegativeLengthPanics) {
    Pair p;
    TestState st;
    st.initState(p.stream, "test");
    EXPECT_EXIT(chat_fputs(&st, "x", -1, p.stream), ::testing::KilledBySignal(SIGABRT),
                "chat_fputs: negative todo -1");
}

TEST(ChatState, ReasonIsCutAt1023Characters) {
    TestState st;
    std::string long_text(3000, 'r');
    st.setReason("%s", long_text.c_str());
    EXPECT_EQ(1023, st.reason.length());
    st.setReason("%d %s", 42, "denied");
    EXPECT_STREQ("42 denied", st.reason.c_str());
}

TEST(ChatState, SetJumpNeedsTheExceptionBuffer) {
    Pair p;
    TestState st;
    st.initState(p.stream, "test");
    EXPECT_EQ(-1, st.setJump());
    chat_timeout_setup(p.stream, 5);
    EXPECT_EQ(0, st.setJump());
    EXPECT_EQ(5, p.stream->timeout);
    EXPECT_NE(0, p.stream->vbuf.flags & VSTREAM_FLAG_DOUBLE);
}

TEST(ChatState, FreshStateIsZeroAndResetChatKeepsErrorCount) {
    TestState st;
    EXPECT_EQ(0, st.initStatus);
    EXPECT_EQ(nullptr, st.stream);
    EXPECT_EQ(nullptr, st.namaddr);
    EXPECT_EQ(0, st.reason.length());
    st.errorCount = 3;
    st.quit = 1;
    st.chatError = 2;
    st.messageCount = st.contentLength = st.contentLeft = st.contentLimited = st.responded = 7;
    st.setReason("x");
    st.resetChat();
    EXPECT_EQ(3, st.errorCount);
    EXPECT_EQ(0, st.quit);
    EXPECT_EQ(0, st.chatError);
    EXPECT_EQ(0, st.reason.length());
    EXPECT_EQ(
        0, st.messageCount + st.contentLength + st.contentLeft + st.contentLimited + st.responded);
}

}  // namespace
