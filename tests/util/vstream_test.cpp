/*
 * Drives buffered streams over files, pipes and socket pairs, and checks both what the stream
 * reports and what really arrives at the other side. Plain descriptor calls or standard file
 * streams look at the far end, so bytes still held in a stream's buffer are told apart from bytes
 * sent. The tests follow a stream from opening through reading, writing, seeking and timeouts to
 * closing, which flushes pending output and reports earlier errors. Misuse that aborts the process
 * is run in child processes.
 */
#include "util/vstream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "common/msg_regex.h"
#include "util/msg.h"
#include "util/timed_io.h"
#include "util/vstring.h"
#include "util/vstring_vstream.h"

using namespace vorn;
using vorn_test::msg_only;

namespace {

class VstreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        initStderrlog();
        // The process id keeps test processes running side by side from using the same file;
        // TearDown removes it, and a test that made no file loses nothing by that.
        path = "/tmp/vorn_vstream_test_" + std::to_string(getpid());
        line = vstring_alloc(10);
    }
    void TearDown() override {
        unlink(path.c_str());
        vstring_free(line);
    }
    // Reads the file through a separate descriptor, so the result holds only what the stream has
    // flushed so far.
    std::string file_text() {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void write_file(const std::string& text) {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }
    std::string path;
    VSTRING* line = nullptr;
};

// Reads exactly n bytes from fd, giving up after 5 seconds.
std::string read_exact(int fd, size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
        // The limit is for each wait, not for the whole read: a sender that keeps sending a little
        // can take longer. On a timeout, error or end of file the caller gets the shorter string,
        // and its comparison fails.
        if (read_wait(fd, 5) < 0) break;
        // Asks for no more than is still missing, so bytes after the first n stay in the
        // descriptor for the next reader.
        ssize_t got = read(fd, buf, std::min(sizeof(buf), n - out.size()));
        if (got <= 0) break;
        out.append(buf, (size_t)got);
    }
    return out;
}

TEST_F(VstreamTest, FdopenChoosesSidesFromOpenFlags) {
    struct {
        int flags;
        bool read, write;
    } cases[] = {
        {O_RDONLY, true, false},
        {O_WRONLY, false, true},
        {O_RDWR, true, true},
        {O_WRONLY | O_APPEND, false, true},
        {O_RDWR | O_APPEND, false, true},
        {O_RDONLY | O_APPEND, false, true},
    };
    // O_APPEND makes a stream write-only whatever the access mode says, so O_RDONLY | O_APPEND
    // gets a write side and no read side. A side that is not available has neither its ready
    // callback nor its timed I/O function.
    for (const auto& c : cases) {
        VSTREAM* s = vstream_fdopen(0, c.flags);
        EXPECT_EQ(c.read, s->vbuf.get_ready != nullptr) << c.flags;
        EXPECT_EQ(c.read, s->read_fn == timed_read) << c.flags;
        EXPECT_EQ(c.write, s->vbuf.put_ready != nullptr) << c.flags;
        EXPECT_EQ(c.write, s->write_fn == timed_write) << c.flags;
        EXPECT_NE(nullptr, s->vbuf.space);
        EXPECT_EQ(nullptr, s->vbuf.data);
        EXPECT_EQ(0, s->vbuf.flags);
        // Descriptor 0 is only borrowed here; vstream_fdclose frees the stream and leaves standard
        // input open for the next case.
        EXPECT_EQ(0, vstream_fdclose(s));
    }
}

TEST_F(VstreamTest, StandardStreams) {
    EXPECT_EQ(0, vstream_fileno(VSTREAM_IN));
    EXPECT_EQ(1, vstream_fileno(VSTREAM_OUT));
    EXPECT_EQ(2, vstream_fileno(VSTREAM_ERR));
    EXPECT_EQ(nullptr, VSTREAM_IN->vbuf.data);
    EXPECT_EQ(nullptr, VSTREAM_OUT->vbuf.data);
    EXPECT_EQ(VSTREAM_FLAG_WRITE | VBUF_FLAG_FIXED, VSTREAM_ERR->vbuf.flags & ~VBUF_FLAG_BAD);
    EXPECT_EQ(4096, VSTREAM_ERR->vbuf.len);
    // The fixed buffer is flushed, not grown, when a conversion needs room.
    ::testing::internal::CaptureStderr();
    // 4090 bytes leave room for 6 in the 4096-byte buffer, one too few for the seven digits of
    // 1234567, so formatting the number forces a flush.
    std::string fill(4090, 'e');
    vstream_fputs(fill.c_str(), VSTREAM_ERR);
    vstream_fprintf(VSTREAM_ERR, "%d|%s\n", 1234567, "end");
    // The capture sees only what reaches descriptor 2, so the text left in the stream's own buffer
    // must go out before the capture is read.
    vstream_fflush(VSTREAM_ERR);
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(fill + "1234567|end\n", out);
    EXPECT_EQ(4096, VSTREAM_ERR->vbuf.len);
}

TEST_F(VstreamTest, FopenFailureReportsErrno) {
    errno = 0;
    EXPECT_EQ(nullptr, vstream_fopen("/nonexistent/dir/file", O_RDONLY, 0));
    EXPECT_EQ(ENOENT, errno);
}

TEST_F(VstreamTest, WriteThenReadBackAFile) {
    VSTREAM* w = vstream_fopen(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_NE(nullptr, w);
    EXPECT_STREQ(path.c_str(), w->path);
    std::string want;
    for (int i = 0; i < 2000; i++) {
        vstream_fprintf(w, "line %d %s\n", i, i % 7 ? "x" : "a somewhat longer text");
        want += "line " + std::to_string(i) + " " + (i % 7 ? "x" : "a somewhat longer text") + "\n";
    }
    std::string big(10000, 'B');
    // The width exceeds the string by 2000, which puts 2000 spaces in front of it and makes a
    // single conversion of 12000 characters.
    vstream_fprintf(w, "%12000s\n", big.c_str());
    want += std::string(2000, ' ') + big + "\n";
    VSTREAM_PUTC('!', w);
    want += "!";
    // Closing writes out the last partial buffer; reading the file before this could miss its
    // tail.
    EXPECT_EQ(0, vstream_fclose(w));
    EXPECT_EQ(want, file_text());

    VSTREAM* r = vstream_fopen(path.c_str(), O_RDONLY, 0);
    ASSERT_NE(nullptr, r);
    std::string got;
    int c;
    while ((c = VSTREAM_GETC(r)) != VSTREAM_EOF) got += (char)c;
    EXPECT_EQ(want, got);
    // VSTREAM_EOF is returned for errors as well as for end of file, so the two flags are needed
    // to tell that the loop ended normally.
    EXPECT_TRUE(vstream_feof(r));
    EXPECT_FALSE(vstream_ferror(r));
    EXPECT_EQ(0, vstream_fclose(r));
}

TEST_F(VstreamTest, FtellOfUnflushedOutput) {
    VSTREAM* w = vstream_fopen(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_NE(nullptr, w);
    vstream_fputs("0123456789", w);
    // The position counts bytes that are still in the buffer: 10 here although the file is empty,
    // and 13 later with 10 bytes written and 3 pending.
    EXPECT_EQ(10, vstream_ftell(w));
    EXPECT_EQ("", file_text());
    EXPECT_EQ(0, vstream_fflush(w));
    EXPECT_EQ(10, vstream_ftell(w));
    vstream_fputs("abc", w);
    EXPECT_EQ(13, vstream_ftell(w));
    EXPECT_EQ(0, vstream_fclose(w));
    EXPECT_EQ("0123456789abc", file_text());
}

TEST_F(VstreamTest, SeekInReadMode) {
    write_file("0123456789");
    VSTREAM* r = vstream_fopen(path.c_str(), O_RDONLY, 0);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ('0', VSTREAM_GETC(r));
    EXPECT_EQ('1', VSTREAM_GETC(r));
    EXPECT_EQ('2', VSTREAM_GETC(r));
    // The position is that of the next character handed out, not of the descriptor, which has
    // moved on with the buffered read. Three of ten characters are consumed, so 7 remain to peek
    // at.
    EXPECT_EQ(3, vstream_ftell(r));
    EXPECT_EQ(7, vstream_peek(r));
    // Relative to the logical position: 3 + 2 = 5. Counting from the descriptor's own offset would
    // land beyond that.
    EXPECT_EQ(5, vstream_fseek(r, 2, SEEK_CUR));
    EXPECT_EQ('5', VSTREAM_GETC(r));
    EXPECT_EQ(6, vstream_ftell(r));
    // One before the end of ten bytes is offset 9, the last character; the read after it meets end
    // of file.
    EXPECT_EQ(9, vstream_fseek(r, -1, SEEK_END));
    EXPECT_EQ('9', VSTREAM_GETC(r));
    EXPECT_EQ(VSTREAM_EOF, VSTREAM_GETC(r));
    EXPECT_TRUE(vstream_feof(r));
    // Seeking clears end of file.
    EXPECT_EQ(1, vstream_fseek(r, 1, SEEK_SET));
    EXPECT_FALSE(vstream_feof(r));
    // The file has no final newline, so the line ends at end of file. Text was read before that,
    // and the result is therefore not VSTREAM_EOF.
    EXPECT_EQ(0, vstring_get(line, r) == VSTREAM_EOF);
    EXPECT_STREQ("123456789", vstring_str(line));
    EXPECT_EQ(0, vstream_fclose(r));
}

TEST_F(VstreamTest, SeekInWriteMode) {
    VSTREAM* w = vstream_fopen(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_NE(nullptr, w);
    vstream_fputs("hello", w);
    // The seek must write out "hello" before it moves, or the J would not overwrite the h of text
    // already in the file.
    EXPECT_EQ(0, vstream_fseek(w, 0, SEEK_SET));
    VSTREAM_PUTC('J', w);
    EXPECT_EQ(1, vstream_ftell(w));
    // SEEK_CUR from unflushed output counts from the logical position.
    EXPECT_EQ(3, vstream_fseek(w, 2, SEEK_CUR));
    vstream_fputs("L", w);
    // The end is 5 because the L overwrote a byte and did not lengthen the file.
    EXPECT_EQ(5, vstream_fseek(w, 0, SEEK_END));
    vstream_fputs(" world", w);
    EXPECT_EQ(0, vstream_fseek(w, 0, SEEK_SET));
    // Read back through the same stream: output is flushed first.
    EXPECT_NE(VSTREAM_EOF, vstring_get_nonl(line, w));
    EXPECT_STREQ("JelLo world", vstring_str(line));
    EXPECT_EQ(0, vstream_fclose(w));
    EXPECT_EQ("JelLo world", file_text());
}

TEST_F(VstreamTest, PipesCannotSeek) {
    int p[2];
    ASSERT_EQ(0, pipe(p));
    VSTREAM* r = vstream_fdopen(p[0], O_RDONLY);
    errno = 0;
    EXPECT_EQ(-1, vstream_ftell(r));
    // The first failure marks the stream as not seekable. Later calls must still set ESPIPE, which
    // is why errno is cleared before each of them.
    EXPECT_TRUE(r->vbuf.flags & VSTREAM_FLAG_NSEEK);
    errno = 0;
    EXPECT_EQ(-1, vstream_ftell(r));
    EXPECT_EQ(ESPIPE, errno);
    errno = 0;
    EXPECT_EQ(-1, vstream_fseek(r, 0, SEEK_SET));
    EXPECT_EQ(ESPIPE, errno);
    vstream_fclose(r);
    close(p[1]);
}

TEST_F(VstreamTest, UngetAndItsLimits) {
    int p[2];
    ASSERT_EQ(0, pipe(p));
    ASSERT_EQ(3, write(p[1], "xyz", 3));
    close(p[1]);
    VSTREAM* r = vstream_fdopen(p[0], O_RDONLY);
    EXPECT_EQ('x', VSTREAM_GETC(r));
    // The character pushed back need not be the one that was read: q comes back although the pipe
    // delivered x.
    EXPECT_EQ('q', vstream_ungetc(r, 'q'));
    EXPECT_EQ('q', VSTREAM_GETC(r));
    // Only values from 0 to 255 can be pushed back. 256 and -1 lie just outside, and each sets the
    // error flag, which is cleared in between so that the second check stands on its own.
    EXPECT_EQ(-1, vstream_ungetc(r, 256));
    EXPECT_TRUE(vstream_ferror(r));
    vstream_clearerr(r);
    EXPECT_EQ(-1, vstream_ungetc(r, -1));
    EXPECT_TRUE(vstream_ferror(r));
    vstream_fclose(r);
}

TEST_F(VstreamTest, DoubleBufferedReplyGoesOutBeforeBlockingRead) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    VSTREAM* s = vstream_fdopen(sv[0], O_RDWR);
    // Double buffering gives input and output a buffer each, so a reply can be pending while input
    // is read. The timeout ends the test if the two sides come to wait for each other.
    vstream_control(s, VSTREAM_CTL_DOUBLE, VSTREAM_CTL_TIMEOUT, 5, VSTREAM_CTL_END);

    // The peer sends its second request only after it saw the first reply.
    std::string peer_got;
    std::thread peer([&] {
        write_buf(sv[1], "req1\n", 5, 5);
        peer_got = read_exact(sv[1], 7);
        // The second request depends on the exact reply. Were the reply still buffered when the
        // stream waits for input, both sides would wait, and the stream would never see req2.
        if (peer_got == "reply1\n") write_buf(sv[1], "req2\n", 5, 5);
        shutdown(sv[1], SHUT_WR);
    });
    EXPECT_EQ('\n', vstring_get_nonl(line, s));
    EXPECT_STREQ("req1", vstring_str(line));
    vstream_fputs("reply1\n", s);
    // This read finds no buffered input, so it has to send the pending reply before it waits.
    EXPECT_EQ('\n', vstring_get_nonl(line, s));
    EXPECT_STREQ("req2", vstring_str(line));
    // The thread writes peer_got, so it may be read only after the join.
    peer.join();
    EXPECT_EQ("reply1\n", peer_got);
    EXPECT_EQ(VSTREAM_EOF, vstring_get_nonl(line, s));
    EXPECT_TRUE(vstream_feof(s));
    EXPECT_FALSE(vstream_ftimeout(s));
    EXPECT_EQ(0, vstream_fclose(s));
    close(sv[1]);
}

TEST_F(VstreamTest, DoubleBufferingKeepsPipelinedInput) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    VSTREAM* s = vstream_fdopen(sv[0], O_RDWR);
    vstream_control(s, VSTREAM_CTL_DOUBLE, VSTREAM_CTL_END);
    ASSERT_EQ(0, write_buf(sv[1], "a\nb\nc\n", 6, 5));

    EXPECT_EQ('\n', vstring_get_nonl(line, s));
    EXPECT_STREQ("a", vstring_str(line));
    vstream_fputs("ra\n", s);
    // Buffered input is served without sending the reply yet.
    EXPECT_EQ('\n', vstring_get_nonl(line, s));
    EXPECT_STREQ("b", vstring_str(line));
    EXPECT_EQ(0, readable(sv[1]));
    // Of the six bytes that arrived together, "a\nb\n" is consumed and "c\n" is left, which makes
    // 2.
    EXPECT_EQ(2, vstream_peek(s));
    // An explicit flush sends the reply and keeps the unread input.
    EXPECT_EQ(0, vstream_fflush(s));
    EXPECT_EQ("ra\n", read_exact(sv[1], 3));
    EXPECT_EQ('\n', vstring_get_nonl(line, s));
    EXPECT_STREQ("c", vstring_str(line));
    vstream_fputs("rc\n", s);
    EXPECT_EQ(0, vstream_fclose(s));  // flushes the pending reply
    // Bytes sent before the close stay queued in the socket, so the peer can still read them.
    EXPECT_EQ("rc\n", read_exact(sv[1], 3));
    close(sv[1]);
}

TEST_F(VstreamTest, SeparateReadAndWriteDescriptors) {
    int in[2], out[2];
    ASSERT_EQ(0, pipe(in));
    ASSERT_EQ(0, pipe(out));
    VSTREAM* s = vstream_fdopen(in[0], O_RDWR);
    // The order matters: the descriptors can be set only on a stream that is already double
    // buffered. Without that the calls abort, as the misuse test shows.
    vstream_control(s, VSTREAM_CTL_DOUBLE, VSTREAM_CTL_READ_FD, in[0], VSTREAM_CTL_WRITE_FD, out[1],
                    VSTREAM_CTL_END);
    EXPECT_TRUE(s->vbuf.flags & VSTREAM_FLAG_NSEEK);
    ASSERT_EQ(0, write_buf(in[1], "ping\n", 5, 5));
    EXPECT_EQ('\n', vstring_get_nonl(line, s));
    EXPECT_STREQ("ping", vstring_str(line));
    vstream_fputs("pong\n", s);
    EXPECT_EQ(0, vstream_fflush(s));
    EXPECT_EQ("pong\n", read_exact(out[0], 5));
    EXPECT_EQ(-1, vstream_ftell(s));
    EXPECT_EQ(ESPIPE, errno);
    EXPECT_EQ(0, vstream_fclose(s));  // closes both descriptors
    // fcntl fails on a closed number, which shows that the stream closed both descriptors and that
    // the test must close only the other ends.
    EXPECT_EQ(-1, fcntl(in[0], F_GETFD));
    EXPECT_EQ(-1, fcntl(out[1], F_GETFD));
    close(in[1]);
    close(out[0]);
}

TEST_F(VstreamTest, ReadTimeoutSetsErrorAndTimeoutFlags) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    VSTREAM* s = vstream_fdopen(sv[0], O_RDWR);
    vstream_control(s, VSTREAM_CTL_TIMEOUT, 1, VSTREAM_CTL_END);
    auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(VSTREAM_EOF, VSTREAM_GETC(s));
    // Saved at once, since the calls that follow may change errno.
    int err = errno;
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(ETIMEDOUT, err);
    EXPECT_TRUE(vstream_ferror(s));
    EXPECT_TRUE(vstream_ftimeout(s));
    EXPECT_FALSE(vstream_feof(s));
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 900);
    // The flags stay until cleared; the error makes close report failure.
    EXPECT_EQ(VSTREAM_EOF, vstring_get(line, s));
    vstream_clearerr(s);
    EXPECT_FALSE(vstream_ferror(s));
    vstream_control(s, VSTREAM_CTL_TIMEOUT, 1, VSTREAM_CTL_END);
    // Lets a second wait expire, so that the error flag cleared above is set again when the stream
    // is closed.
    EXPECT_EQ(VSTREAM_EOF, VSTREAM_GETC(s));
    EXPECT_EQ(-1, vstream_fclose(s));
    close(sv[1]);
}

// Replaces the stream's write function and fails at once. EPIPE is not ETIMEDOUT, so the stream
// must set its error flag but not its timeout flag.
int failing_write(int, void*, unsigned, int, void*) {
    errno = EPIPE;
    return -1;
}

// Replaces the stream's read function: the first two calls deliver up to three r's each, and from
// the third on it reports end of file. The context is the caller's counter, so the count shows
// that the context pointer reaches the function.
int counting_read(int, void* buf, unsigned len, int, void* context) {
    int* calls = (int*)context;
    ++*calls;
    if (*calls > 2) return 0;
    memset(buf, 'r', len < 3 ? len : 3);
    return len < 3 ? (int)len : 3;
}

TEST_F(VstreamTest, ControlCodes) {
    int p[2];
    ASSERT_EQ(0, pipe(p));
    VSTREAM* s = vstream_fdopen(p[1], O_RDWR);
    int calls = 0;
    // The path is given twice and the later one must win. Both I/O functions are replaced, so
    // nothing below reads from or writes to the pipe through the stream.
    vstream_control(s, VSTREAM_CTL_PATH, "first", VSTREAM_CTL_PATH, "peer[127.0.0.1]",
                    VSTREAM_CTL_WRITE_FN, failing_write, VSTREAM_CTL_READ_FN, counting_read,
                    VSTREAM_CTL_CONTEXT, &calls, VSTREAM_CTL_WAITPID_FN, waitpid,
                    VSTREAM_CTL_EXCEPT, VSTREAM_CTL_END);
    EXPECT_STREQ("peer[127.0.0.1]", VSTREAM_PATH(s));
    EXPECT_EQ((VSTREAM_WAITPID_FN)waitpid, s->wait_fn);
    ASSERT_NE(nullptr, s->except_buf);
    sigjmp_buf* first = s->except_buf;
    // Asking again must keep the existing jump buffer; a new one would lose a jump point already
    // saved in it.
    vstream_control(s, VSTREAM_CTL_EXCEPT, VSTREAM_CTL_END);
    EXPECT_EQ(first, s->except_buf);

    EXPECT_EQ('r', vstring_get(line, s));
    EXPECT_STREQ("rrrrrr", vstring_str(line));
    // Two reads of three characters make up the line, and the third reports end of file and ends
    // it.
    EXPECT_EQ(3, calls);

    vstream_fputs("lost", s);
    // Writing "lost" only filled the buffer, so the failure of the write function appears first at
    // the flush.
    EXPECT_EQ(-1, vstream_fflush(s));
    EXPECT_TRUE(vstream_ferror(s));
    EXPECT_FALSE(vstream_ftimeout(s));

    time_t before = time(nullptr);
    vstream_control(s, VSTREAM_CTL_TIMEOUT, 7, VSTREAM_CTL_END);
    EXPECT_EQ(7, s->timeout);
    // Setting a timeout also stamps io_time, so it cannot be earlier than the clock read just
    // before.
    EXPECT_GE(s->io_time, before);

    volatile int jumped = 0;
    // The first return is 0 and leads to the jump, which comes back here with 3 and takes the
    // other branch.
    if (vstream_setjmp(s) == 0) {
        vstream_longjmp(s, 3);
    } else {
        jumped = 1;
    }
    EXPECT_EQ(1, jumped);
    EXPECT_EQ(-1, vstream_fclose(s));
    close(p[0]);
}

TEST_F(VstreamTest, Misuse) {
    int p[2];
    ASSERT_EQ(0, pipe(p));
    // Each call runs in a child process through EXPECT_EXIT, so its abort and the streams it
    // leaves open do not touch this process. The pipe is made once and shared by the cases.
    struct Case {
        const char* what;
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {"fdopen", [] { vstream_fdopen(-1, O_RDONLY); }, "vstream_fdopen: bad file -1"},
        {"control code 11",
         [&] { vstream_control(vstream_fdopen(p[0], O_RDONLY), 11, VSTREAM_CTL_END); },
         "vstream_control: bad name 11"},
        {"read fd",
         [&] { vstream_control(vstream_fdopen(p[0], O_RDONLY), VSTREAM_CTL_READ_FD, 3, 0); },
         "VSTREAM_CTL_READ_FD requires double buffering"},
        {"write fd",
         [&] { vstream_control(vstream_fdopen(p[0], O_RDONLY), VSTREAM_CTL_WRITE_FD, 3, 0); },
         "VSTREAM_CTL_WRITE_FD requires double buffering"},
        {"flush read-only", [&] { vstream_fflush(vstream_fdopen(p[0], O_RDONLY)); },
         "vstream_fflush_some: read-only stream"},
        {"print read-only", [&] { vstream_fprintf(vstream_fdopen(p[0], O_RDONLY), "%d", 1); },
         "vstream_buf_space: read-only stream"},
        {"flush too much",
         [&] {
             VSTREAM* s = vstream_fdopen(p[1], O_WRONLY);
             vstream_fputs("12345", s);
             // Only 5 bytes are buffered, so 6 is one more than can be flushed.
             vstream_fflush_some(s, 6);
         },
         "vstream_fflush_some: bad to_flush 6"},
        {"flush negative",
         [&] {
             VSTREAM* s = vstream_fdopen(p[1], O_WRONLY);
             vstream_fputs("12345", s);
             vstream_fflush_some(s, -1);
         },
         "vstream_fflush_some: bad to_flush -1"},
        {"flush less than left over",
         [&] {
             VSTREAM* s = vstream_fdopen(p[1], O_WRONLY);
             vstream_fputs("0123456789", s);
             // Flushing 4 of 10 bytes would leave 6, and a flush may not leave more than it
             // writes.
             vstream_fflush_some(s, 4);
         },
         "vstream_fflush_some: to_flush < left_over"},
        {"both modes",
         [&] {
             VSTREAM* s = vstream_fdopen(p[1], O_RDWR);
             // Set by hand, to show that the flush and read code both refuse a stream marked as
             // reading and writing at once.
             s->vbuf.flags |= VSTREAM_FLAG_READ | VSTREAM_FLAG_WRITE;
             vstream_fflush(s);
         },
         "vstream_fflush_some: read/write stream"},
        {"both modes read",
         [&] {
             VSTREAM* s = vstream_fdopen(p[0], O_RDWR);
             s->vbuf.flags |= VSTREAM_FLAG_READ | VSTREAM_FLAG_WRITE;
             VSTREAM_GETC(s);
         },
         "vstream_buf_get_ready: read/write stream"},
        {"delayed flush", [&] { vstream_fflush_delayed(vstream_fdopen(p[1], O_WRONLY)); },
         "vstream_fflush_delayed: bad flags"},
        {"close with process",
         [&] {
             VSTREAM* s = vstream_fdopen(p[1], O_WRONLY);
             // A nonzero pid marks the stream as tied to a process, and the plain close refuses
             // such a stream.
             s->pid = 1;
             vstream_fclose(s);
         },
         "vstream_fclose: stream has process"},
        {"grow fixed buffer", [] { vstream_fprintf(VSTREAM_ERR, "%5000d", 1); },
         "vstream_buf_alloc: unable to extend fixed-size buffer"},
        {"longjmp without buffer", [&] { vstream_longjmp(vstream_fdopen(p[1], O_WRONLY), 1); },
         "vstream_longjmp: stream has no exception buffer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(c.call(), ::testing::KilledBySignal(SIGABRT), msg_only(c.message));
    }
    close(p[0]);
    close(p[1]);
}

TEST_F(VstreamTest, FdcloseLeavesDescriptorOpen) {
    int p[2];
    ASSERT_EQ(0, pipe(p));
    VSTREAM* w = vstream_fdopen(p[1], O_WRONLY);
    vstream_fputs("kept", w);
    // Flushes the text and frees the stream but leaves the descriptor open, so the test itself has
    // to close it at the end.
    EXPECT_EQ(0, vstream_fdclose(w));
    EXPECT_NE(-1, fcntl(p[1], F_GETFD));
    EXPECT_EQ("kept", read_exact(p[0], 4));
    close(p[0]);
    close(p[1]);
}

TEST_F(VstreamTest, LargeTransferThroughAPipe) {
    int p[2];
    ASSERT_EQ(0, pipe(p));
    std::string want;
    for (int i = 0; want.size() < 300000; i++) want += "record " + std::to_string(i) + "\n";
    std::string got;
    // The reader must run while the stream writes: 300000 bytes exceed the usual capacity of a
    // pipe, and a writer with no reader would stall until its timeout.
    std::thread reader([&] { got = read_exact(p[0], want.size()); });
    VSTREAM* w = vstream_fdopen(p[1], O_WRONLY);
    vstream_control(w, VSTREAM_CTL_TIMEOUT, 5, VSTREAM_CTL_END);
    EXPECT_EQ((int)want.size() / 2, vstream_fwrite(w, want.data(), (int)want.size() / 2));
    // The second half goes through the formatter as one long %s, so block writes and formatted
    // writes must join up without a gap.
    vstream_fprintf(w, "%s", want.c_str() + want.size() / 2);
    // Closing sends the buffered tail. Joining first would leave the reader waiting for it until
    // its own limit ran out.
    EXPECT_EQ(0, vstream_fclose(w));
    reader.join();
    // Compared as a boolean, so a failure prints the two sizes and not hundreds of kilobytes of
    // text.
    EXPECT_TRUE(got == want) << got.size() << " of " << want.size();
    close(p[0]);
}

}  // namespace
