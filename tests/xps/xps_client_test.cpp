// XPSService against a real XPS server in a child process, and against a
// scripted peer that shows the exact bytes of the client's frames.

#include "xps/xps_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "chat/chat_protocol.h"
#include "config/mail_params.h"
#include "oster/version.h"
#include "util/msg.h"
#include "util/vstream.h"
#include "xps/xps_server.h"

namespace {

using namespace vorn;

// A request without messages is answered with one empty message, so the reply has at least one.
int echo_handler(XPSRequest& request, XPSResponse& response) {
    for (int i = 0; i < request.messageCount(); ++i) response.addMessage(request.getMessage(i));
    if (request.messageCount() == 0) response.addMessage("");
    return 0;
}

// The entry with the null name ends the table, so new commands go before it.
const XPS_COMMAND test_commands[] = {
    {"ECHO", echo_handler, -1},
    {nullptr, nullptr, 0},
};

// Port 0 lets the system choose a free port, which bound_port then reports. SO_REUSEADDR matters
// for the restart test, where the same port is bound again while old connections may still linger.
// Any failure ends in -1.
int listen_on(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) < 0 || listen(fd, 16) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int bound_port(int fd) {
    struct sockaddr_in sin = {};
    socklen_t len = sizeof(sin);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    return ntohs(sin.sin_port);
}

// An XPS server in a child process, one connection at a time, the way a
// service process runs them.
class ChildServer {
  public:
    // A first socket is opened only to learn a free port and is closed again before start() binds
    // that port. Since the port is kept in the object, stop() followed by start() brings the
    // server back at the same address.
    ChildServer() {
        int fd = listen_on(0);
        port = bound_port(fd);
        close(fd);
        start();
    }
    ~ChildServer() { stop(); }
    void start() {
        // The parent listens before it forks, so a client may connect as soon as start() returns:
        // the system queues the connection until the child accepts it.
        int fd = listen_on(port);
        ASSERT_GE(fd, 0);
        pid = fork();
        if (pid == 0) {
            alarm(60);  // never outlive the test
            initNolog();
            var_chat_timeout = 5;
            // The child stays in this loop until it is killed or the alarm goes off, and so does
            // not return into the test program and run the remaining tests a second time.
            for (;;) {
                int conn = accept(fd, nullptr, nullptr);
                if (conn < 0) continue;
                VSTREAM* stream = vstream_fdopen(conn, O_RDWR);
                {
                    // The inner block destroys the protocol, the commands and the state, in that
                    // order, before the stream they work on is closed.
                    XPSState state;
                    state.initState(stream, "test");
                    XPSServerCommands commands(test_commands);
                    XPSServerProtocol protocol(&state, &commands);
                    do_service(state, protocol);
                }
                vstream_fclose(stream);
            }
        }
        // The parent gives up its copy of the listening socket. Otherwise the port would stay open
        // after the child is killed, and clients would connect to a server that nobody runs.
        close(fd);
    }
    void stop() {
        // The guard makes a second call harmless, as when the destructor follows an explicit stop,
        // and keeps -1 away from kill(), which would signal every process it may reach. Waiting
        // for the child makes sure that its sockets are closed before start() binds the port
        // again.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    int port = 0;
    int pid = -1;
};

// One exchange seen from the client: submit() calls buildRequest to fill the frame and
// processReply once the answer is in. The 7 that processReply returns becomes the result of
// submit(), and it is easily told from 0 and -1.
class Echo : public XPSServiceCommand {
  public:
    explicit Echo(std::vector<std::string> m, const char* name = "ECHO")
        : XPSServiceCommand(name), sent(std::move(m)) {}
    int buildRequest(XPSResponse& request) override {
        // A nonzero return makes submit() give up before anything is sent.
        if (refuse) return 1;
        for (const std::string& s : sent) request.addMessage(VornString_Base(s.c_str()));
        return 0;
    }
    int processReply(XPSRequest& reply) override {
        ++replies;
        // Cleared first, because tests submit the same object more than once.
        got.clear();
        for (int i = 0; i < reply.messageCount(); ++i) got.push_back(reply.getMessage(i).c_str());
        return 7;
    }
    std::vector<std::string> sent, got;
    bool refuse = false;
    int replies = 0;
};

class XpsServiceTest : public ::testing::Test {
  protected:
    void SetUp() override { initNolog(); }
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
};

TEST_F(XpsServiceTest, ConnectsAndSubmits) {
    ChildServer server;
    XPSService service(&mutex);
    // Zeroed so that the 7 seen after connect() can only come from its timeout argument.
    var_chat_timeout = 0;
    service.connect("127.0.0.1", server.port, 7);
    ASSERT_EQ(service.connected, 1);
    EXPECT_EQ(var_chat_timeout, 7);
    EXPECT_STREQ(service.state.serverVersion.c_str(), var_server_version);

    // The first message contains '|', the character that separates fields in a frame, and must
    // still come back as one message.
    Echo echo({"a|b", "x y"});
    EXPECT_EQ(service.submit(echo), 7);
    EXPECT_EQ(echo.result, 0);
    EXPECT_EQ(echo.got, (std::vector<std::string>{"a|b", "x y"}));

    Echo unknown({}, "NOSUCH");
    EXPECT_EQ(service.submit(unknown), 7);  // processReply still runs
    // The server's error code lands in result while submit() returns what processReply returned,
    // so a caller has to look at both.
    EXPECT_EQ(unknown.result, -7004);
    EXPECT_EQ(unknown.got, (std::vector<std::string>{"unknown command"}));

    Echo refused({"x"});
    refused.refuse = true;
    EXPECT_EQ(service.submit(refused), -1);
    EXPECT_EQ(refused.result, -1);
    EXPECT_EQ(refused.replies, 0);
    EXPECT_EQ(service.submit(echo), 7);  // nothing of the refused request was sent
    EXPECT_EQ(echo.got, (std::vector<std::string>{"a|b", "x y"}));

    service.close();
    EXPECT_EQ(service.connected, 0);
}

// The port was bound a moment ago and closed, so nobody listens there. The 42 shows that a
// submit() without a connection returns -1 before it touches result, unlike a refused request,
// which sets it to -1.
TEST_F(XpsServiceTest, UnreachableServerLeavesResultAlone) {
    int fd = listen_on(0);
    int port = bound_port(fd);
    close(fd);
    XPSService service(&mutex);
    service.connect("127.0.0.1", port, 2);
    EXPECT_EQ(service.connected, 0);
    Echo echo({"x"});
    echo.result = 42;
    EXPECT_EQ(service.submit(echo), -1);
    EXPECT_EQ(echo.result, 42);
    EXPECT_EQ(echo.replies, 0);

    XPSService nameless(&mutex);
    // An empty host name leaves the service unconnected.
    nameless.connect("", port, 2);
    EXPECT_EQ(nameless.connected, 0);
}

// The service keeps the address from its first connect(), so a later submit() can connect again
// without help from the caller. The request that met the dead connection is not repeated: it fails
// with -1, and sending it again is up to the caller.
TEST_F(XpsServiceTest, ReconnectsAfterServerRestart) {
    ChildServer server;
    XPSService service(&mutex);
    service.connect("127.0.0.1", server.port, 5);
    ASSERT_EQ(service.connected, 1);
    Echo echo({"one"});
    ASSERT_EQ(service.submit(echo), 7);

    server.stop();
    server.start();
    // The first submit finds the old connection gone and closes it; the
    // next one connects again.
    Echo lost({"two"});
    EXPECT_EQ(service.submit(lost), -1);
    EXPECT_EQ(service.connected, 0);
    Echo again({"three"});
    EXPECT_EQ(service.submit(again), 7);
    EXPECT_EQ(service.connected, 1);
    EXPECT_EQ(again.got, (std::vector<std::string>{"three"}));
}

// Both threads use one connection, so each request and its reply must pass as a unit. If two
// exchanges mixed, a thread would receive the text of the other.
TEST_F(XpsServiceTest, TwoThreadsShareOneService) {
    ChildServer server;
    XPSService service(&mutex);
    service.connect("127.0.0.1", server.port, 5);
    ASSERT_EQ(service.connected, 1);
    std::atomic<int> wrong{0}, done{0};
    auto worker = [&](const std::string& tag) {
        for (int i = 0; i < 300; ++i) {
            // The tag and the counter make each text unique, "a0" to "a299" and "b0" to "b299", so
            // a swapped reply can't pass for the right one.
            const std::string text = tag + std::to_string(i);
            Echo echo({text});
            if (service.submit(echo) != 7 || echo.got != std::vector<std::string>{text})
                ++wrong;
            else
                ++done;
        }
    };
    std::thread a(worker, "a"), b(worker, "b");
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
    // 2 threads times 300 rounds.
    EXPECT_EQ(done.load(), 600);
}

// A scripted peer: answers the version request with a given reply, then
// records the next request frame and answers it with the given reply.
class ScriptedPeer {
  public:
    explicit ScriptedPeer(std::string hello, std::string reply = "+OK|GB2312.A|1.0|done|")
        : hello_(std::move(hello)), reply_(std::move(reply)) {
        // Listening starts here, before the thread does, so port is valid and a client can connect
        // once the constructor returns.
        fd_ = listen_on(0);
        port = bound_port(fd_);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedPeer() {
        // The thread must end before its listening socket is closed, and a std::thread destroyed
        // while still joinable would terminate the program.
        finish();
        close(fd_);
    }
    // Waits until the peer has read and recorded everything.
    void finish() {
        // The check lets a test call this first and the destructor again later. After the join the
        // test may read request and rest without a lock.
        if (thread_.joinable()) thread_.join();
    }
    std::string request;  // bytes after "XVER" up to the first reply
    std::string rest;     // what came after the reply (the closing QUIT)
    int port;

  private:
    // Collects at least want bytes unless the peer closes, an error occurs or a wait runs out;
    // then it returns what has come so far. It can also return more, since one read takes up to
    // 512 bytes. The timeout applies to each wait, not to the whole call.
    static std::string read_some(int fd, size_t want, int timeout_ms) {
        std::string got;
        while (got.size() < want) {
            struct pollfd pfd = {fd, POLLIN, 0};
            if (poll(&pfd, 1, timeout_ms) <= 0) break;
            char buf[512];
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    void serve() {
        struct pollfd pfd = {fd_, POLLIN, 0};
        if (poll(&pfd, 1, 5000) <= 0) return;
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string x = read_some(c, 4, 5000);
        if (x == "XVER") {
            (void)!write(c, hello_.data(), hello_.size());
            // 20 is the length of "LIST|GB2312.A|1.0|x|", so a frame of that size is picked up
            // without waiting for the timeout. A test with a longer request would have to raise
            // it.
            request = read_some(c, 20, 2000);
            (void)!write(c, reply_.data(), reply_.size());
            rest = read_some(c, 4, 2000);
        }
        close(c);
    }
    std::string hello_, reply_;
    int fd_;
    std::thread thread_;
};

TEST_F(XpsServiceTest, RequestBytesAndVersionReply) {
    ScriptedPeer peer("+OK|GB2312.A|1.0|2.1|");
    XPSService service(&mutex);
    service.connect("127.0.0.1", peer.port, 5);
    ASSERT_EQ(service.connected, 1);
    EXPECT_STREQ(service.state.serverVersion.c_str(), "2.1");
    Echo list({"x"}, "LIST");
    EXPECT_EQ(service.submit(list), 7);
    EXPECT_EQ(list.got, (std::vector<std::string>{"done"}));
    // Closing sends the QUIT that the peer is waiting for, so it comes before finish(); the
    // recorded bytes are compared only after the thread has ended.
    service.close();
    peer.finish();
    EXPECT_EQ(peer.request, "LIST|GB2312.A|1.0|x|");
    EXPECT_EQ(peer.rest, "QUIT");
}

// The reply has no version to read, so a fixed text takes its place, and connected stays 1.
TEST_F(XpsServiceTest, UnreadableVersionReplyKeepsTheConnection) {
    ScriptedPeer peer("+OK|X|0|");
    XPSService service(&mutex);
    service.connect("localhost", peer.port, 5);
    ASSERT_EQ(service.connected, 1);
    EXPECT_STREQ(service.state.serverVersion.c_str(), "unknown server type");
    service.close();
}

// A reply field that does not end within its piece is no reply: its rest
// would be read as the next reply. The call fails and the connection closes.
TEST_F(XpsServiceTest, OverLongReplyFieldEndsTheConnection) {
    // The field of 1023 letters has no '|' after it, and the bytes that follow look like a reply
    // of their own. Taken as one, they would set result to -7004; the expected -1 and the zero
    // replies show that they were not.
    ScriptedPeer peer("+OK|GB2312.A|1.0|2.1|",
                      "+OK|GB2312.A|2.0|" + std::string(1023, 'a') + "-7004|A|0|");
    XPSService service(&mutex);
    service.connect("127.0.0.1", peer.port, 5);
    ASSERT_EQ(service.connected, 1);
    Echo list({"x"}, "LIST");
    EXPECT_EQ(service.submit(list), -1);
    EXPECT_EQ(list.result, -1);
    EXPECT_EQ(list.replies, 0);
    // The connection has to go, or the unread rest would answer the next submit().
    EXPECT_EQ(service.connected, 0);
}

}  // namespace
