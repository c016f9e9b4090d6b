// Chat request and response objects and their streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>

#include "chat/chat_io.h"
#include "chat/chat_request.h"
#include "chat/chat_response.h"
#include "chat_test_util.h"
#include "config/mail_params.h"
#include "util/vstream.h"

using namespace vorn;
using vorn_test::TestState;

namespace {

// Each test plays the peer on one end of a socket pair, while the state reads and writes the other
// end through a VSTREAM. Both ends live in one thread, so a test sends its input before it reads.
class ChatStreamTest : public ::testing::Test {
  protected:
    int peer = -1;
    VSTREAM* stream = nullptr;
    TestState* st = nullptr;

    void SetUp() override {
        // Writing to a closed peer must come back as an error; the default SIGPIPE action would
        // end the whole test program.
        signal(SIGPIPE, SIG_IGN);
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        stream = vstream_fdopen(fds[0], O_RDWR);
        peer = fds[1];
        // Error limit and sleep time are process-wide, so each test starts with both at zero; the
        // tarpit test sets its own values.
        var_chat_soft_erlim = 0;
        var_chat_err_sleep = 0;
        st = new TestState;
        st->initState(stream, "test");
        st->initRequestResponse(1);
        chat_timeout_setup(stream, 10);
    }
    void TearDown() override {
        delete st;  // the response flushes into the stream first
        vstream_fclose(stream);
        close(peer);
    }
    void send(const std::string& s) {
        ASSERT_EQ((ssize_t)s.size(), write(peer, s.data(), s.size()));
    }
    // Only the sending half is shut: the state sees end of input, but the peer can still read
    // replies.
    void eof() { shutdown(peer, SHUT_WR); }
    // Bytes the peer can read right now, without waiting.
    std::string pending() {
        std::string out;
        char buf[8192];
        struct pollfd pfd = {peer, POLLIN, 0};
        // The zero timeout ends the loop once the socket is empty. A hangup also reports POLLIN,
        // which is why a read of 0 or less must break out.
        while (poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLIN)) {
            ssize_t n = read(peer, buf, sizeof(buf));
            if (n <= 0) break;
            out.append(buf, (size_t)n);
        }
        return out;
    }
    // Everything the response produced, after flushing all three buffers.
    std::string flushed() {
        // The order matters: the response's bytes must reach the stream before the stream is
        // flushed to the socket, or they would miss this call.
        st->response->flushBuffer();
        vstream_fflush(stream);
        return pending();
    }
};

TEST_F(ChatStreamTest, InputStreamReadsWhatArrives) {
    ChatInputStream& in = st->request->reader.in;
    send("abcd");
    eof();
    char buf[16];
    memset(buf, 0, sizeof(buf));
    // The input ends after four bytes, so a request for ten returns a short count; only the next
    // read reports -1.
    EXPECT_EQ(4, in.read(buf, 10));
    EXPECT_STREQ("abcd", buf);
    EXPECT_EQ(4, in.tellp());
    EXPECT_EQ(-1, in.read(buf, 10));
    EXPECT_EQ(-1, in.read());
    EXPECT_EQ(-1, in.available());
    EXPECT_EQ(1, st->quit);
    EXPECT_STREQ("lost connection", st->reason.c_str());
}

TEST_F(ChatStreamTest, InputStreamPiecesLargerThanTheLineBuffer) {
    ChatInputStream& in = st->request->reader.in;
    std::string data(1000, 'q');
    data += "tail";
    send(data);
    std::string got(1000, 0);
    EXPECT_EQ(1000, in.read(&got[0], 0, 1000));  // four pieces of the 256-byte buffer
    EXPECT_EQ(std::string(1000, 'q'), got);
    // Skipping two bytes of "tail" passes "ta", so the next read yields 'i'. The final 'l' is
    // still unread when close makes further reads fail.
    EXPECT_EQ(2, in.skip(2));
    EXPECT_EQ('i', in.read());
    EXPECT_EQ(0, in.skip(0));
    in.close();
    EXPECT_EQ(-1, in.read());
    EXPECT_EQ(-1, in.skip(1));
    EXPECT_EQ(0, st->request->reader.ready());
}

// Reads served from what the stream already buffered, reads that need more
// than it holds, and a failed request: the last reads nothing, though bytes
// are still buffered.
TEST_F(ChatStreamTest, InputStreamBufferedAndFurtherBytes) {
    ChatInputStream& in = st->request->reader.in;
    send("abc");
    char buf[16];
    memset(buf, 0, sizeof(buf));
    EXPECT_EQ(1, in.read(buf, 0, 1));  // the stream now holds "bc"
    EXPECT_EQ('a', buf[0]);
    send("defghij");
    EXPECT_EQ(6, in.read(buf, 0, 6));  // two buffered bytes, four more arriving
    EXPECT_EQ("bcdefg", std::string(buf, 6));
    EXPECT_EQ(2, in.read(buf, 1, 2));  // "hi", both buffered
    EXPECT_EQ("bhi", std::string(buf, 3));
    EXPECT_EQ(9, in.tellp());
    st->chatError = CHAT_ERR_LOST;
    memset(buf, '-', sizeof(buf));
    EXPECT_EQ(-1, in.read(buf, 0, 1));
    EXPECT_EQ('-', buf[0]);
    EXPECT_EQ(0, in.skip(1));
    EXPECT_EQ(9, in.tellp());
}

// In-place reads: only bytes already buffered, within the body's budget, on
// an open stream of a request that has not failed; take counts them as read.
TEST_F(ChatStreamTest, PeekAndTakeBufferedBytes) {
    ChatInputStream& in = st->request->reader.in;
    EXPECT_EQ(nullptr, in.peek(1));  // nothing buffered yet: no read is made
    send("0123456789");
    EXPECT_EQ('0', in.read());  // the stream now holds "123456789"
    EXPECT_EQ(nullptr, in.peek(10));
    EXPECT_EQ(nullptr, in.peek(0));
    const char* p = in.peek(9);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ("1234", std::string(p, 4));
    in.take(4);
    EXPECT_EQ(5, in.tellp());
    st->contentLimited = 1;
    st->contentLeft = 2;
    EXPECT_EQ(nullptr, in.peek(3));  // past the body's end
    p = in.peek(2);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ("56", std::string(p, 2));
    in.take(2);
    EXPECT_EQ(0, st->contentLeft);
    st->contentLimited = 0;
    char buf[4];
    EXPECT_EQ(3, in.read(buf, 0, 3));
    EXPECT_EQ("789", std::string(buf, 3));
    send("abc");
    EXPECT_EQ('a', in.read());
    st->chatError = CHAT_ERR_TIMEOUT;
    EXPECT_EQ(nullptr, in.peek(1));
    st->chatError = CHAT_ERR_NONE;
    ASSERT_NE(nullptr, in.peek(2));
    in.close();
    EXPECT_EQ(nullptr, in.peek(1));
}

TEST_F(ChatStreamTest, ReadtoWithDelimiterAndBound) {
    ChatInputStream& in = st->request->reader.in;
    send("abc|defgh|xy");
    char buf[16];
    memset(buf, 0, sizeof(buf));
    // A bound of 0 sets no small limit here: the read runs up to the delimiter and includes it in
    // the count.
    EXPECT_EQ(4, in.readto(buf, '|', 0));
    EXPECT_EQ("abc|", std::string(buf, 4));
    // The bound cuts "defgh|" after "def", and the next call resumes at "gh|". The position is
    // then 4 + 3 + 3 = 10.
    EXPECT_EQ(3, in.readto(buf, '|', 3));
    EXPECT_EQ("def", std::string(buf, 3));
    EXPECT_EQ(3, in.readto(buf, '|', 8));
    EXPECT_EQ("gh|", std::string(buf, 3));
    EXPECT_EQ(10, in.tellp());
    // An exhausted budget reads and copies nothing.
    st->contentLimited = 1;
    st->contentLeft = 0;
    memset(buf, '-', sizeof(buf));
    EXPECT_EQ(0, in.readto(buf, '|', 8));
    EXPECT_EQ('-', buf[0]);
    st->contentLimited = 0;
    // No delimiter follows "xy" and the peer stays open, so the bound of exactly 2 is what ends
    // this read.
    EXPECT_EQ(2, in.readto(buf, '|', 2));
    EXPECT_EQ("xy", std::string(buf, 2));
}

// Pieces read into a string, whether the stream already holds them (up to
// the delimiter or the bound), holds only their start, or must not be read
// at all (a used-up body, a failed request); one connection, steps in order.
TEST_F(ChatStreamTest, ReadtoIntoAStringFromBufferedAndFurtherBytes) {
    ChatInputStream& in = st->request->reader.in;
    struct Step {
        std::string arrives;  // sent before the step
        int bound;
        int content_left;  // >= 0: the body budget for this step; -1: no body
        int chat_error;
        int got;
        std::string text;  // of s after the step, which starts as "<"
        long tellp;
    };
    const Step steps[] = {
        {std::string("abc|d\0f|gh", 10), 8, -1, CHAT_ERR_NONE, 4, "<abc|", 4},  // one read
        {"", 1, -1, CHAT_ERR_NONE, 1, "<d", 5},                                  // the bound, held
        {"", 8, -1, CHAT_ERR_NONE, 3, std::string("<\0f|", 4), 8},              // the delimiter, held
        {"ij|k", 8, -1, CHAT_ERR_NONE, 5, "<ghij|", 13},  // held only in part
        {"", 8, 0, CHAT_ERR_NONE, 0, "<", 13},            // the body is used up
        {"", 8, 5, CHAT_ERR_LOST, 0, "<", 13},            // the request failed
        {"", 1, 5, CHAT_ERR_NONE, 1, "<k", 14},           // the body budget is charged
    };
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE(i);
        if (!step.arrives.empty()) send(step.arrives);
        st->contentLimited = step.content_left >= 0;
        st->contentLeft = step.content_left >= 0 ? step.content_left : 0;
        st->chatError = step.chat_error;
        VornString_Base s("<");
        EXPECT_EQ(step.got, in.readto(s, '|', step.bound));
        EXPECT_EQ(step.text, std::string(s.data(), s.length()));
        EXPECT_EQ(step.tellp, in.tellp());
        if (step.content_left > 0 && step.chat_error == CHAT_ERR_NONE) {
            EXPECT_EQ(step.content_left - step.got, st->contentLeft);
        }
    }
}

TEST_F(ChatStreamTest, ReaderReadtoIsBoundedAt1023) {
    ChatReader& reader = st->request->reader;
    std::string line(3000, 'L');
    // Index 1023 is the first character past the cut, so reading 'M' next shows that no character
    // was lost or taken twice.
    line[1023] = 'M';
    send(line + "\n");
    VornString_Base s;
    s.set("pre:");
    // The text is appended after "pre:", giving a length of 1027, while the return value counts
    // just the 1023 bytes read.
    EXPECT_EQ(1023, reader.readto(s, '\n', 5000));
    EXPECT_EQ(4 + 1023, s.length());
    EXPECT_EQ('M', reader.read());  // the rest stays unread
    VornString_Base t;
    EXPECT_EQ(5, reader.readto(t, '\n', 5));
    EXPECT_STREQ("LLLLL", t.c_str());
}

TEST_F(ChatStreamTest, RecvAndDrainingTheBody) {
    send("12345678NEXT\n");
    VornString_Base s;
    // The body limit is still off here. The counters set afterwards describe an 8-byte body with 3
    // bytes gone, so resetChat has "45678" to discard before "NEXT".
    EXPECT_EQ(3, st->request->recv(s, 3));
    EXPECT_STREQ("123", s.c_str());
    // The unread rest of a 8-byte body is dropped by resetChat.
    st->contentLength = 8;
    st->contentLeft = 5;
    st->contentLimited = 1;
    st->resetChat();
    EXPECT_EQ(0, st->contentLeft);
    EXPECT_EQ('\n', chat_get(st, stream, st->buffer, '\n', 0));
    EXPECT_STREQ("NEXT\n", vstring_str(st->buffer));
}

TEST_F(ChatStreamTest, BodyReadsStopAtTheEndOfTheBody) {
    ChatInputStream& in = st->request->reader.in;
    send("12345NEXT|");
    st->contentLength = st->contentLeft = 5;
    st->contentLimited = 1;
    char buf[4096];
    memset(buf, '-', sizeof(buf));
    EXPECT_EQ(5, in.read(buf, sizeof(buf)));  // asks for more than the body holds
    // The sixth byte keeps its '-' filler, which proves that the read stored nothing beyond the
    // five body bytes.
    EXPECT_EQ("12345-", std::string(buf, 6));
    EXPECT_EQ(0, st->contentLeft);
    // The budget is used up: nothing is read, nothing stale is copied.
    memset(buf, '-', sizeof(buf));
    EXPECT_EQ(-1, in.read(buf, sizeof(buf)));
    EXPECT_EQ('-', buf[0]);
    // With the budget at zero, skip answers 0 where read answers -1.
    EXPECT_EQ(0, in.skip(10));
    st->contentLimited = 0;
    EXPECT_EQ(5, in.readto(buf, '|', 0));  // the next request is intact
    EXPECT_EQ("NEXT|", std::string(buf, 5));
}

TEST_F(ChatStreamTest, ReplyIsCodeInHostOrderThenText) {
    // Four bytes of integer code plus two of text make 6; no terminating null is sent.
    EXPECT_EQ(6, st->response->reply(250, "%s", "ok"));
    std::string out = flushed();
    ASSERT_EQ(6u, out.size());
    int32_t code;
    memcpy(&code, out.data(), 4);
    EXPECT_EQ(250, code);
    EXPECT_EQ("ok", out.substr(4));
    EXPECT_EQ(1, st->responded);
}

TEST_F(ChatStreamTest, FormattedTextsAreCut) {
    std::string big(5000, 'b');
    // The text of a reply is cut at 4090 bytes and that of send at 4095, so the peer receives 4 +
    // 4090 + 4095 = 8189 bytes.
    EXPECT_EQ(4 + 4090, st->response->reply(1, "%s", big.c_str()));
    EXPECT_EQ(4095, st->response->send("%s", big.c_str()));
    EXPECT_EQ(4 + 4090 + 4095, (int)flushed().size());
}

TEST_F(ChatStreamTest, ResponseFieldsAndCommit) {
    ChatResponse& r = *st->response;
    EXPECT_STREQ("text/plain", r.contentType.c_str());
    EXPECT_EQ(1, r.commitOnFlush);
    r.setContentLength(12);
    // A negative length is ignored and the earlier 12 stays.
    r.setContentLength(-1);
    EXPECT_EQ(12, r.contentLength);
    r.setContentType(VornString_Base("text/html"));
    // The argument is the field itself, so the setter must not destroy the old text before copying
    // it.
    r.setContentType(r.contentType);
    EXPECT_STREQ("text/html", r.contentType.c_str());
    // Passing 1 raises the quit flag of the state and 2 clears it.
    r.setQuitCommand(1);
    EXPECT_EQ(1, st->quit);
    r.setQuitCommand(2);
    EXPECT_EQ(0, st->quit);

    EXPECT_EQ(1, r.reset());  // fresh: nothing committed
    r.flushBuffer();          // a buffered writer with nothing in it
    EXPECT_EQ(0, r.isCommitted());
    EXPECT_EQ(1, r.reset());
    // Output still in the buffered writer commits the response too, so a
    // reset cannot drop half an answer and let another take its place.
    EXPECT_EQ(5, r.send("%s", "small"));
    EXPECT_EQ("", pending());
    EXPECT_EQ(0, r.resetBuffer());
    EXPECT_EQ(1, r.committed);
    EXPECT_EQ(0, r.reset());
    std::string big(5000, 'c');
    EXPECT_EQ(5000, r.sendContent(big.data(), (long)big.size()));
    EXPECT_EQ(1, r.isCommitted());
    EXPECT_EQ("small" + big, flushed());
}

TEST_F(ChatStreamTest, SendRefusedAfterStreamFailure) {
    // The error flag is set by hand, without a real I/O failure, and cleared again before teardown
    // closes the stream.
    stream->vbuf.flags |= VBUF_FLAG_ERR;
    EXPECT_EQ(-1, st->response->send("%s", "x"));
    EXPECT_EQ(-1, st->response->sendContent(VornString_Base("x")));
    stream->vbuf.flags &= ~VBUF_FLAG_ERR;
}

TEST_F(ChatStreamTest, ClosedOutputStreamWritesNothing) {
    ChatOutputStream& out = st->response->writer.out;
    EXPECT_EQ(3, out.write("abc", 3));
    EXPECT_EQ(3, out.tellp());
    out.close();
    EXPECT_EQ(-1, out.write("def", 3));
    EXPECT_EQ(-1, out.write('x'));
    // The position counts accepted bytes only, so the two refused writes leave it at 3.
    EXPECT_EQ(3, out.tellp());
    vstream_fflush(stream);
    EXPECT_EQ("abc", pending());
}

TEST_F(ChatStreamTest, WriterForms) {
    ChatWriter& w = st->response->writer;
    VornString_Base s("0123456789");
    // The pieces are "A", "bc", "de" (first 2), "ijk" (3 from offset 2), "012" (first 3) and "89":
    // five were asked for from offset 8, but the string ends after two.
    w.write('A').write("bc").write("defgh", 2).write("xxijk", 2, 3).write(s, 3).write(s, 8, 5);
    // A null pointer adds nothing, so the total stays 13.
    w.write(static_cast<const char*>(nullptr));
    EXPECT_EQ(1 + 2 + 2 + 3 + 3 + 2, w.tellp());
    vstream_fflush(stream);
    EXPECT_EQ("Abcdeijk01289", pending());
    w.close();
    w.write("zz");
    EXPECT_EQ(13, w.tellp());
}

unsigned tarpit_sleeps = 0;
// It counts the call and still sleeps, so the two slowed writes below take about two seconds.
unsigned count_sleep(unsigned seconds) {
    tarpit_sleeps++;
    return sleep(seconds);
}

TEST_F(ChatStreamTest, TarpitSleepsAndFlushesAfterTheSoftLimit) {
    // SetUp does not restore this process-wide hook, so the test must put it back itself.
    unsigned (*saved)(unsigned) = chat_tarpit_sleep_for_testing;
    chat_tarpit_sleep_for_testing = count_sleep;
    tarpit_sleeps = 0;
    var_chat_soft_erlim = 3;
    var_chat_err_sleep = 1;
    ChatOutputStream& out = st->response->writer.out;

    st->errorCount = 2;  // below the limit: no sleep, output stays buffered
    EXPECT_EQ(3, out.write("one", 3));
    EXPECT_EQ(0u, tarpit_sleeps);
    EXPECT_EQ("", pending());

    st->errorCount = 3;  // at the limit: every write sleeps and is sent at once
    EXPECT_EQ(3, out.write("two", 3));
    EXPECT_EQ(1u, tarpit_sleeps);
    // "one" was still buffered, so the flush after the second write delivers both pieces in order.
    EXPECT_EQ("onetwo", pending());
    EXPECT_EQ(5, out.write("three", 5));
    EXPECT_EQ(2u, tarpit_sleeps);
    EXPECT_EQ("three", pending());

    var_chat_err_sleep = 0;  // no sleep time: no tarpit
    EXPECT_EQ(4, out.write("four", 4));
    EXPECT_EQ(2u, tarpit_sleeps);

    var_chat_soft_erlim = 0;
    chat_tarpit_sleep_for_testing = saved;
}

TEST_F(ChatStreamTest, WriteFailureSetsConnectError) {
    close(peer);
    peer = open("/dev/null", O_RDONLY);  // keeps TearDown's close harmless
    ChatOutputStream& out = st->response->writer.out;
    // Three times the stream buffer cannot stay in memory, so the write has to reach the closed
    // socket and fail there.
    std::string big(3 * VSTREAM_BUFSIZE, 'e');
    out.write(big.data(), (int)big.size());
    EXPECT_EQ(1, st->quit);
    EXPECT_EQ(CHAT_ERR_LOST, st->chatError);
    EXPECT_STREQ("connect error", st->reason.c_str());
    EXPECT_EQ(-1, st->response->send("%s", "more"));
    vstream_clearerr(stream);
}

}  // namespace
