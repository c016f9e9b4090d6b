// The client connector: hook order, failures that leave nothing open, the
// stateMode 5 guard, and the socket time limit of connected streams.

#include "chat/service_connecter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "chat/chat_io.h"
#include "chat_test_util.h"
#include "config/mail_params.h"
#include "util/msg.h"
#include "util/vstream.h"

namespace {

using namespace vorn;

// Records the hooks in order; afterConnect answers as told.
class HookProtocol : public ChatProtocol {
  public:
    explicit HookProtocol(ChatState* st) : ChatProtocol(st) {}
    int beforeConnect() override { return log('b'); }
    int afterConnect() override {
        log('a');
        return refuse;
    }
    int beforeClose() override { return log('c'); }
    int afterClose() override { return log('d'); }
    // The result is always 0, so of the four hooks only afterConnect can report a refusal, through
    // the value a test puts in refuse.
    int log(char c) {
        calls += c;
        return 0;
    }
    std::string calls;
    int refuse = 0;
};

// A loopback server for one test. The port is left at zero in the bind, so the kernel picks a free
// one, and getsockname reads it back.
struct Listener {
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
        // The backlog completes connections before anyone accepts them, so a single thread can
        // connect first and call take afterwards.
        listen(fd, 4);
        socklen_t len = sizeof(sin);
        getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
        port = ntohs(sin.sin_port);
    }
    ~Listener() { close(fd); }
    // The accepted peer of the client's connection, or -1.
    int take() {
        struct pollfd pfd = {fd, POLLIN, 0};
        // The two-second limit turns a missing connection into a failed check instead of a hang.
        if (poll(&pfd, 1, 2000) <= 0) return -1;
        return accept(fd, nullptr, nullptr);
    }
    int fd;
    int port;
};

// True when the peer sees the connection closed within a second.
bool closed_by_client(int peer) {
    struct pollfd pfd = {peer, POLLIN, 0};
    if (poll(&pfd, 1, 1000) <= 0) return false;
    char c;
    // Only a read of 0, the end of the stream, counts as closed; waiting data or a read error
    // gives false.
    return read(peer, &c, 1) == 0;
}

class ConnecterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        initNolog();
        saved_timeout = var_chat_timeout;
        // One second keeps the silent-peer test short. The value is process-wide, so TearDown puts
        // the old one back.
        var_chat_timeout = 1;
    }
    void TearDown() override { var_chat_timeout = saved_timeout; }
    vorn_test::TestState state;
    // Members are built in declaration order: the protocol takes the state's address and the
    // connecter takes both, so keep this order.
    HookProtocol protocol{&state};
    ServiceConnecter connecter{&state, &protocol};
    int saved_timeout = 0;
};

TEST_F(ConnecterTest, BadTargetsFailWithoutTouchingTheNetwork) {
    // An empty host or a zero port fails after beforeConnect but before afterConnect, so each
    // attempt adds just one 'b'.
    EXPECT_EQ(connecter.connect(VornString_Base(""), 25, 1), -1);
    EXPECT_EQ(protocol.calls, "b");
    EXPECT_EQ(connecter.connect(VornString_Base("127.0.0.1"), 0, 1), -1);
    EXPECT_EQ(protocol.calls, "bb");
    EXPECT_EQ(state.stream, nullptr);
}

TEST_F(ConnecterTest, RefusedConnectFails) {
    int port;
    {
        // Leaving the inner scope closes the listener, which gives a port number that was valid a
        // moment ago and now has nobody listening.
        Listener gone;
        port = gone.port;
    }
    EXPECT_EQ(connecter.connect(VornString_Base("127.0.0.1"), port, 1), -1);
    EXPECT_EQ(protocol.calls, "b");
    EXPECT_EQ(state.stream, nullptr);
}

TEST_F(ConnecterTest, ConnectThenCloseRunsTheHooksInOrder) {
    Listener l;
    ASSERT_EQ(connecter.connect(VornString_Base("localhost"), l.port, 1), 0);
    int peer = l.take();
    ASSERT_GE(peer, 0);
    EXPECT_EQ(protocol.calls, "ba");
    ASSERT_NE(state.stream, nullptr);
    EXPECT_EQ(state.port, l.port);
    EXPECT_STREQ(state.service, "tcp");
    connecter.close();
    EXPECT_EQ(protocol.calls, "bacd");
    EXPECT_EQ(state.stream, nullptr);
    EXPECT_TRUE(closed_by_client(peer));
    close(peer);
}

TEST_F(ConnecterTest, RefusalByAfterConnectLeavesNothingOpen) {
    Listener l;
    protocol.refuse = 1;
    // The refusal comes after the connection exists, so connect must undo it: both close hooks run
    // and the stream pointer is null again.
    EXPECT_EQ(connecter.connect(VornString_Base("127.0.0.1"), l.port, 1), -1);
    EXPECT_EQ(protocol.calls, "bacd");
    EXPECT_EQ(state.stream, nullptr);
    // The connection waited in the backlog, so it can still be accepted after the client closed
    // it, and it then reads as ended.
    int peer = l.take();
    ASSERT_GE(peer, 0);
    EXPECT_TRUE(closed_by_client(peer));
    close(peer);
}

TEST_F(ConnecterTest, CloseDoesNothingInStateMode5) {
    Listener l;
    ASSERT_EQ(connecter.connect(VornString_Base("127.0.0.1"), l.port, 1), 0);
    state.stateMode = 5;
    connecter.close();
    EXPECT_EQ(protocol.calls, "ba");
    ASSERT_NE(state.stream, nullptr);
    // Leaving mode 5 lets the same close call do its work, which also shows that the guarded call
    // had kept the stream usable for closing.
    state.stateMode = 0;
    connecter.close();
    EXPECT_EQ(protocol.calls, "bacd");
}

TEST_F(ConnecterTest, SilentPeerTimesOutThroughTheSocketLimit) {
    Listener l;
    ASSERT_EQ(connecter.connect(VornString_Base("127.0.0.1"), l.port, 1), 0);
    int peer = l.take();
    ASSERT_GE(peer, 0);
    // The peer stays connected but sends nothing, so the one-second limit from SetUp ends the
    // read.
    EXPECT_EQ(chat_fgets(&state, state.stream, state.buffer, 1), -1);
    EXPECT_EQ(state.chatError, CHAT_ERR_TIMEOUT);
    EXPECT_STREQ(state.reason.c_str(), "timeout");
    connecter.close();
    close(peer);
}

TEST_F(ConnecterTest, WriteToAVanishedPeerIsAnErrorNotASignal) {
    Listener l;
    ASSERT_EQ(connecter.connect(VornString_Base("127.0.0.1"), l.port, 1), 0);
    int peer = l.take();
    ASSERT_GE(peer, 0);
    close(peer);
    // The first write to a closed peer can succeed, because the kernel accepts data before the
    // reset arrives. Four rounds of 1 MiB make sure that a later write meets the error.
    std::string big(1 << 20, 'x');
    // Without MSG_NOSIGNAL the second write would raise SIGPIPE and end
    // the test program.
    for (int i = 0; i < 4; ++i) {
        vstream_fwrite(state.stream, big.data(), static_cast<int>(big.size()));
        vstream_fflush(state.stream);
    }
    EXPECT_NE(vstream_ferror(state.stream), 0);
    connecter.close();
}

}  // namespace
