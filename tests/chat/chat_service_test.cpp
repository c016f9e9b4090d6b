// The service loop and the peer identity: a small line protocol on a socket
// pair (or a loopback TCP connection where the peer address matters).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include "chat/chat_check.h"
#include "chat/chat_deadline.h"
#include "chat/chat_io.h"
#include "chat/chat_protocol.h"
#include "chat_test_util.h"
#include "common/log_capture.h"
#include "config/mail_params.h"
#include "util/msg.h"
#include "util/mymalloc.h"
#include "util/vstream.h"

using namespace vorn;
using vorn_test::LogCapture;
using vorn_test::TestState;

namespace {

// Lines: "silent" answers nothing, "err" counts an error, "bye" ends the
// conversation, "jump N" returns non-locally with code N, anything else is
// echoed.
class LineProtocol : public ChatProtocol {
  public:
    // One count per hook, so a test can tell which way a conversation went. `dispatched` leaves
    // out reads that ended in an error or a timeout.
    int dispatched = 0, banners = 0, denied = 0, too_many = 0, silent = 0, timeouts = 0;

    explicit LineProtocol(ChatState* st) : ChatProtocol(st) {}

    void put(const char* text) { chat_fputs(state, text, (int)strlen(text), state->stream); }

    void dispatchRequest() override {
        // A read cut off by a timeout may still have stored a part line.
        if (chat_get(state, state->stream, state->buffer, '\n', 0) == -1 || state->chatError)
            return;
        dispatched++;
        char* line = vstring_str(state->buffer);
        // strcspn gives the index of the newline, or of the terminator when there is none, so
        // either way the write stays inside the string: "err\n" is cut at index 3.
        line[strcspn(line, "\n")] = 0;
        if (strcmp(line, "silent") == 0) return;
        if (strcmp(line, "err") == 0) {
            // resetChat keeps errorCount, so errors add up over the requests of a conversation
            // until they reach var_chat_hard_erlim.
            state->errorCount++;
            state->setReason("bad request %s", line);
            put("ERR\n");
        } else if (strcmp(line, "bye") == 0) {
            put("BYE\n");
            state->quit = 1;
        } else if (strncmp(line, "body ", 5) == 0) {
            // A head announcing N body bytes, read in pieces.
            chat_body_begin(state);
            // `line` points into state->buffer, which the reads below overwrite, so the count is
            // parsed once, before the first of them. A count of 0, or text that is no number,
            // skips the loop and is answered at once.
            for (long left = atol(line + 5); left > 0;) {
                if (chat_fgets(state, state->stream, state->buffer, left) == -1) return;
                // A read may store fewer bytes than asked for, so what was stored is subtracted:
                // after 10 of 25 bytes the next call asks for 15.
                left -= VSTRING_LEN(state->buffer);
            }
            put("GOT\n");
        } else if (strncmp(line, "jump ", 5) == 0) {
            // Control does not return here: the code comes out in do_service, where 1 is expected
            // to mean a lost connection, 2 a timeout, and 7 a panic. No local with a destructor
            // may be live at this point, since a long jump does not run it.
            vstream_longjmp(state->stream, atoi(line + 5));
        } else {
            // The newline was cut off above, so it has to be sent again after the text.
            put(line);
            put("\n");
        }
    }
    void replyWelcomeBanner() override {
        banners++;
        put("HELLO\n");
    }
    void replyAccessDenied() override {
        denied++;
        put("DENIED\n");
    }
    void replyTooManyErrors() override {
        too_many++;
        put("TOO MANY\n");
    }
    // Writes nothing, so that a silent request leaves no trace in the output that finish()
    // returns.
    void replyWithoutResponse() override { silent++; }
    void replyTimeoutError() override {
        timeouts++;
        put("TIMEOUT\n");
    }
};

class ChatServiceTest : public ::testing::Test {
  protected:
    int peer = -1;
    VSTREAM* stream = nullptr;

    void SetUp() override {
        // A write to a closed peer would otherwise kill the test process; ignored, the signal
        // turns into a failed write.
        signal(SIGPIPE, SIG_IGN);
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        stream = vstream_fdopen(fds[0], O_RDWR);
        peer = fds[1];
        // The settings are globals shared by every test in the program, so each test starts from
        // these values and changes just what it needs.
        var_chat_timeout = 10;
        var_chat_hard_erlim = 0;
        var_chat_soft_erlim = 0;
        var_chat_err_sleep = 0;
        var_chat_idle_timeout = 10;
        var_chat_request_timeout = 10;
        var_chat_body_timeout = 10;
        var_chat_body_min_rate = 0;
        var_client_checks = nullptr;
        // Has to follow the assignment of var_client_checks, because the checks are built from its
        // value at this call.
        chat_check_init();
    }
    void TearDown() override {
        if (stream) vstream_fclose(stream);
        if (peer >= 0) close(peer);
        // Some tests point this at an array on their own stack. Clearing it and building the
        // checks again leaves no pointer to that array behind.
        var_client_checks = nullptr;
        chat_check_init();
    }
    void send(const std::string& s) {
        // Tests call this before run() on the same thread, so the text must fit in the socket
        // buffer; a larger one would block with nobody reading.
        ASSERT_EQ((ssize_t)s.size(), write(peer, s.data(), s.size()));
    }
    // Closes the server stream (sending what it buffered) and returns all
    // the peer received.
    std::string finish() {
        vstream_fclose(stream);
        // Keeps TearDown from closing the stream a second time.
        stream = nullptr;
        std::string out;
        char buf[1024];
        ssize_t n;
        while ((n = read(peer, buf, sizeof(buf))) > 0) out.append(buf, (size_t)n);
        return out;
    }
    // Runs one conversation on a fresh state.
    void run(LineProtocol& proto, TestState& st) {
        st.initState(stream, "test");
        // The protocol must write to the state that was just initialised, whichever one it was
        // constructed with.
        proto.state = &st;
        do_service(st, proto);
    }
};

TEST_F(ChatServiceTest, GreetsDispatchesAndLogs) {
    TestState st;
    LineProtocol proto(&st);
    send("one\nsilent\nerr\nbye\n");
    LogCapture log;
    run(proto, st);
    EXPECT_EQ(1, proto.banners);
    EXPECT_EQ(4, proto.dispatched);
    EXPECT_EQ(1, proto.silent);  // only for the request that wrote nothing
    EXPECT_EQ(1, st.errorCount);
    EXPECT_EQ("HELLO\none\nERR\nBYE\n", finish());
    EXPECT_EQ(1, log.count(": connect from localhost[127.0.0.1]"));
    EXPECT_EQ(1, log.count("bad request err from localhost[127.0.0.1]"));
    EXPECT_EQ(1, log.count("disconnect from localhost[127.0.0.1]"));
    EXPECT_EQ(nullptr, st.service);  // resetState ran
    EXPECT_EQ(nullptr, st.namaddr);
}

TEST_F(ChatServiceTest, EndsOnLostConnection) {
    TestState st;
    LineProtocol proto(&st);
    send("one\n");
    // Closes one direction only: the server meets end of input after "one", while its replies
    // still reach the peer.
    shutdown(peer, SHUT_WR);
    LogCapture log;
    run(proto, st);
    EXPECT_EQ(1, proto.dispatched);
    EXPECT_EQ(1, log.count("lost connection from localhost[127.0.0.1]"));
    EXPECT_EQ("HELLO\none\n", finish());
}

TEST_F(ChatServiceTest, EndsOnTimeoutWithTheTimeoutReply) {
    var_chat_timeout = 1;
    TestState st;
    LineProtocol proto(&st);
    LogCapture log;
    run(proto, st);
    EXPECT_EQ(0, proto.dispatched);
    EXPECT_EQ(1, proto.timeouts);
    EXPECT_EQ(0, proto.silent);
    EXPECT_TRUE(log.contains("timeout from localhost[127.0.0.1]")) << log.text();
    EXPECT_FALSE(log.contains("lost connection")) << log.text();
    EXPECT_EQ("HELLO\nTIMEOUT\n", finish());
}

// Sends the text, then one byte every 100 ms, count of them at most (or
// until joined), then ends its output: a client that is never silent for
// long enough to trip chat_timeout.
class Dripper {
  public:
    Dripper(int fd, std::string head, const char* drip, int count = 50) : fd_(fd) {
        // Started in the constructor body, when stop_ already has its initial value, because the
        // thread reads it through `this`. The drip pointer is captured as it is, so its text must
        // outlive the thread; string literals do.
        thread_ = std::thread([this, head, drip, count] {
            if (write(fd_, head.data(), head.size()) != (ssize_t)head.size()) return;
            for (int i = 0; i < count && !stop_; ++i) {
                // With no descriptors to watch, poll is a plain 100 ms sleep. A null drip just
                // waits, so 50 rounds make about 5 seconds of silence.
                poll(nullptr, 0, 100);
                if (drip && write(fd_, drip, 1) != 1) break;
            }
            shutdown(fd_, SHUT_WR);
        });
    }
    ~Dripper() { join(); }
    void join() {
        // The thread looks at the flag once per round, so joining takes about 100 ms at most. The
        // joinable test lets the destructor call this again after an explicit join.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

  private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// chat_timeout alone (30 s here) never cuts these clients off within the
// 5 seconds they keep going; each phase's limit of 1 second does.
TEST_F(ChatServiceTest, DeadlinesCutIdleAndDrippingClients) {
    struct Case {
        const char* name;
        int* limit;
        const char* head;
        const char* drip;  // null: silent
        const char* reply;
        const char* reason;
    } cases[] = {
        {"idle_between_requests", &var_chat_idle_timeout, "one\n", nullptr, "HELLO\none\nTIMEOUT\n",
         "idle timeout from localhost[127.0.0.1]"},
        {"dripping_request", &var_chat_request_timeout, "", "x", "HELLO\nTIMEOUT\n",
         "request timeout from localhost[127.0.0.1]"},
        {"dripping_body", &var_chat_body_timeout, "body 100000\n", "y", "HELLO\nTIMEOUT\n",
         "body timeout from localhost[127.0.0.1]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        var_chat_timeout = 30;
        // Every limit goes up to 30 seconds before the one under test is lowered to 1. In the
        // other order the limit under test would be overwritten.
        var_chat_idle_timeout = var_chat_request_timeout = var_chat_body_timeout = 30;
        var_chat_body_min_rate = 1000;  // 10 bytes a second is far too slow
        *c.limit = 1;
        TestState st;
        LineProtocol proto(&st);
        LogCapture log;
        {
            // The inner scope joins the client thread before finish() reads the peer and TearDown
            // closes it; otherwise the thread could write to a closed or reused descriptor.
            Dripper client(peer, c.head, c.drip);
            run(proto, st);
        }
        EXPECT_EQ(1, proto.timeouts);
        EXPECT_TRUE(log.contains(c.reason)) << log.text();
        // The client ends its output after about 5 seconds, which would be logged as a lost
        // connection. Its absence shows that the limit struck first.
        EXPECT_FALSE(log.contains("lost connection")) << log.text();
        EXPECT_EQ(c.reply, finish());
        // Each case needs a new socket pair and the default settings. The two calls belong
        // together, since TearDown leaves `peer` holding a closed descriptor until SetUp replaces
        // it.
        TearDown();
        SetUp();
    }
}

// A body that keeps the minimum rate gets more time than chat_body_timeout.
TEST_F(ChatServiceTest, BodyAtTheMinimumRateIsServed) {
    var_chat_body_timeout = 1;
    var_chat_body_min_rate = 1;  // each byte buys a second
    TestState st;
    LineProtocol proto(&st);
    LogCapture log;
    {
        // 25 bytes at 10 a second: 2.5 seconds, past the first second.
        Dripper client(peer, "body 25\n", "z", 25);
        // No "bye" is sent: once the 25 bytes are out, the client shuts down its side, and that
        // end of input finishes the conversation.
        run(proto, st);
    }
    EXPECT_EQ(0, proto.timeouts);
    EXPECT_EQ("HELLO\nGOT\n", finish());
}

TEST_F(ChatServiceTest, HardErrorLimit) {
    var_chat_hard_erlim = 2;
    TestState st;
    LineProtocol proto(&st);
    send("err\nerr\nerr\nbye\n");
    LogCapture log;
    run(proto, st);
    // The second error reaches the limit of 2, so the third "err" and the "bye" are not
    // dispatched.
    EXPECT_EQ(2, proto.dispatched);
    EXPECT_EQ(1, proto.too_many);
    EXPECT_EQ(1, log.count("too many errors from localhost[127.0.0.1]"));
    EXPECT_EQ("HELLO\nERR\nERR\nTOO MANY\n", finish());
}

TEST_F(ChatServiceTest, ZeroErrorLimitNeverEnds) {
    var_chat_hard_erlim = 0;
    TestState st;
    LineProtocol proto(&st);
    send("err\nerr\nerr\nerr\nerr\nbye\n");
    LogCapture log;
    run(proto, st);
    // Five errors and the "bye" that ends the conversation.
    EXPECT_EQ(6, proto.dispatched);
    EXPECT_EQ(0, proto.too_many);
    EXPECT_EQ(5, st.errorCount);
}

TEST_F(ChatServiceTest, RefusedClientGetsOnlyAccessDenied) {
    char list[] = "reject";
    var_client_checks = list;
    // SetUp built the checks from a null list, so they must be built again for "reject" to apply.
    chat_check_init();
    TestState st;
    LineProtocol proto(&st);
    send("one\n");
    LogCapture log;
    run(proto, st);
    EXPECT_EQ(1, proto.denied);
    EXPECT_EQ(0, proto.banners);
    EXPECT_EQ(0, proto.dispatched);
    // The refusal itself counts as an error, although no request was dispatched.
    EXPECT_EQ(1, st.errorCount);
    EXPECT_EQ(1, log.count("access denied from localhost[127.0.0.1]"));
    EXPECT_EQ("DENIED\n", finish());
}

TEST_F(ChatServiceTest, PreJailInitBuildsTheRestrictions) {
    char list[] = "permit_mynetworks reject";
    char nets[] = "10.0.0.0/8";
    char* saved_nets = var_mynetworks;
    var_client_checks = list;
    var_mynetworks = nets;
    char name[] = "svc";
    char* argv[] = {name, nullptr};
    pre_jail_init(name, argv);
    // Restored before the checks run, so the results below hold only if the network list was taken
    // over during pre_jail_init.
    var_mynetworks = saved_nets;
    TestState st;
    st.setPeer("h", "192.0.2.1");
    EXPECT_EQ(-1, chat_check_client(st));
    st.setPeer("h", "10.3.4.5");
    EXPECT_EQ(0, chat_check_client(st));
}

TEST_F(ChatServiceTest, NonLocalReturnCodes) {
    {
        TestState st;
        LineProtocol proto(&st);
        send("jump 1\n");
        LogCapture log;
        run(proto, st);
        EXPECT_EQ(0, proto.timeouts);
        EXPECT_EQ(1, log.count("lost connection from localhost[127.0.0.1]"));
    }
    {
        // Uses the same stream as the block above: a conversation that ended this way leaves it
        // open, so a fresh state can start another on it.
        TestState st;
        LineProtocol proto(&st);
        send("jump 2\n");
        LogCapture log;
        run(proto, st);
        EXPECT_EQ(1, proto.timeouts);
        EXPECT_EQ(1, log.count("timeout from localhost[127.0.0.1]"));
    }
}

TEST_F(ChatServiceTest, UnknownNonLocalReturnCodePanics) {
    TestState st;
    LineProtocol proto(&st);
    send("jump 7\n");
    // The statement runs in a child process, so the abort does not end the test program. The
    // pattern is a regular expression, hence the escaped brackets.
    EXPECT_EXIT(run(proto, st), ::testing::KilledBySignal(SIGABRT),
                "Service: unknown error reading from localhost\\[127.0.0.1\\]");
}

TEST_F(ChatServiceTest, UnixPeerIsLocalhost) {
    TestState st;
    st.initState(stream, "svc");
    EXPECT_STREQ("localhost", st.name);
    EXPECT_STREQ("127.0.0.1", st.addr);
    EXPECT_STREQ("localhost[127.0.0.1]", st.namaddr);
    EXPECT_EQ(CHAT_PEER_OK, st.peerCode);
    EXPECT_STREQ("svc", st.service);
    ASSERT_NE(nullptr, st.buffer);
    // A state marked initialised ignores a second initState.
    st.initStatus = CHAT_INIT_DONE;
    // The duplicate gives this stream a descriptor of its own; closing it below leaves `peer` open
    // for TearDown.
    VSTREAM* other = vstream_fdopen(dup(peer), O_RDWR);
    st.initState(other, "other");
    EXPECT_EQ(stream, st.stream);
    EXPECT_STREQ("svc", st.service);
    vstream_fclose(other);
}

// A connected loopback TCP pair: the accepted end as a stream.
struct TcpPair {
    VSTREAM* stream = nullptr;
    int client = -1;
    TcpPair() {
        int lsock = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sin;
        // The zeroed port makes bind pick a free one, and getsockname writes it back into `sin`
        // for the connect below.
        memset(&sin, 0, sizeof(sin));
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sin);
        if (lsock < 0 || bind(lsock, (struct sockaddr*)&sin, sizeof(sin)) != 0 ||
            listen(lsock, 1) != 0 || getsockname(lsock, (struct sockaddr*)&sin, &len) != 0)
            abort();
        client = socket(AF_INET, SOCK_STREAM, 0);
        // The kernel completes the connection through the listen queue before accept is called, so
        // one thread can play both sides.
        if (client < 0 || connect(client, (struct sockaddr*)&sin, sizeof(sin)) != 0) abort();
        int fd = accept(lsock, nullptr, nullptr);
        close(lsock);
        if (fd < 0) abort();
        stream = vstream_fdopen(fd, O_RDWR);
    }
    ~TcpPair() {
        vstream_fclose(stream);
        close(client);
    }
};

TEST(ChatPeer, Ipv4PeerWithoutLookup) {
    var_client_peer_init = 0;
    TcpPair tcp;
    // Declared after the pair, so the state is destroyed before the stream it refers to is closed.
    TestState st;
    st.initState(tcp.stream, "tcp");
    EXPECT_STREQ("", st.name);
    EXPECT_STREQ("127.0.0.1", st.addr);
    EXPECT_STREQ("[127.0.0.1]", st.namaddr);
    EXPECT_EQ(CHAT_PEER_PERM, st.peerCode);
}

TEST(ChatPeer, MappedIpv4PeerOnAnIpv6Socket) {
    int lsock = socket(AF_INET6, SOCK_STREAM, 0);
    if (lsock < 0) GTEST_SKIP() << "no IPv6 sockets here";
    int off = 0;
    // An IPv6 socket limited to IPv6 could not take the mapped address. The result is not checked,
    // because a failure here shows up in the bind, which skips the test.
    setsockopt(lsock, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    struct sockaddr_in6 sin6;
    memset(&sin6, 0, sizeof(sin6));
    sin6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &sin6.sin6_addr);
    socklen_t len = sizeof(sin6);
    if (bind(lsock, (struct sockaddr*)&sin6, sizeof(sin6)) != 0 || listen(lsock, 1) != 0 ||
        getsockname(lsock, (struct sockaddr*)&sin6, &len) != 0) {
        close(lsock);
        GTEST_SKIP() << "cannot listen on a mapped IPv4 address";
    }
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    // The port is already in network byte order, so it is copied without htons.
    sin.sin_port = sin6.sin6_port;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, connect(client, (struct sockaddr*)&sin, sizeof(sin)));
    int fd = accept(lsock, nullptr, nullptr);
    close(lsock);
    ASSERT_GE(fd, 0);
    var_client_peer_init = 0;
    VSTREAM* stream = vstream_fdopen(fd, O_RDWR);
    {
        TestState st;
        st.initState(stream, "tcp");
        // The client is reported in plain IPv4 form, without the "::ffff:" prefix it has on the
        // IPv6 socket.
        EXPECT_STREQ("127.0.0.1", st.addr);
        EXPECT_STREQ("[127.0.0.1]", st.namaddr);
        EXPECT_EQ(CHAT_PEER_PERM, st.peerCode);
    }
    vstream_fclose(stream);
    close(client);
}

TEST(ChatPeer, Ipv4PeerWithConfirmedLookup) {
    // Only meaningful where the resolver maps 127.0.0.1 to localhost and back.
    struct in_addr lo;
    lo.s_addr = htonl(INADDR_LOOPBACK);
    struct hostent* hp = gethostbyaddr((const char*)&lo, sizeof(lo), AF_INET);
    if (hp == nullptr || strcmp(hp->h_name, "localhost") != 0)
        GTEST_SKIP() << "127.0.0.1 does not resolve to localhost here";
    var_client_peer_init = 1;
    TcpPair tcp;
    TestState st;
    LogCapture log;
    st.initState(tcp.stream, "tcp");
    // No fixture resets this global, so it is switched off again as soon as the lookup is done.
    var_client_peer_init = 0;
    EXPECT_STREQ("localhost", st.name);
    EXPECT_STREQ("localhost[127.0.0.1]", st.namaddr);
    EXPECT_EQ(CHAT_PEER_OK, st.peerCode);
    EXPECT_EQ("", log.text());
}

}  // namespace
