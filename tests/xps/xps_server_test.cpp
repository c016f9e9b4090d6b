// The XPS server conversation on a socket pair: what a silent, dripping or
// field-smuggling client gets, seen as the bytes that reach it.

#include "xps/xps_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "chat/chat_check.h"
#include "chat/chat_protocol.h"
#include "common/log_capture.h"
#include "config/mail_params.h"
#include "util/timed_io.h"
#include "util/vstream.h"
#include "xps/xps_state.h"
#include "xps_wire.h"

namespace {

using namespace vorn;
using vorn_test::LogCapture;
using vorn_test::Wire;

int echo_handler(XPSRequest& request, XPSResponse& response) {
    for (int i = 0; i < request.messageCount(); ++i) response.addMessage(request.getMessage(i));
    response.commit();
    return 0;
}

// Reads the frame's content (its declared length) and answers its size.
int take_handler(XPSRequest& request, XPSResponse& response) {
    VornString_Base body;
    int got = request.recv(body, request.xpsState->contentLength);
    response.reply(0, "%d", got);
    return 0;
}

const XPS_COMMAND commands[] = {
    {"ECHO", echo_handler, -1},
    {"TAKE", take_handler, -1},
    {nullptr, nullptr, 0},
};

// The stream's reads that ended in a timeout.
std::atomic<int> timed_out_reads{0};

int counting_read(int fd, void* buf, unsigned len, int timeout, void* context) {
    int n = timed_read(fd, buf, len, timeout, context);
    if (n < 0 && errno == ETIMEDOUT) ++timed_out_reads;
    return n;
}

class XpsServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_timeout = var_chat_timeout;
        var_chat_timeout = 1;
        var_chat_hard_erlim = 0;
        var_chat_soft_erlim = 0;
        var_chat_idle_timeout = var_chat_request_timeout = var_chat_body_timeout = 30;
        var_chat_body_min_rate = 0;
        var_client_checks = nullptr;
        chat_check_init();
    }
    void TearDown() override { var_chat_timeout = saved_timeout; }
    // One whole conversation on the wire's state.
    void converse(Wire& w) {
        XPSServerProtocol proto(&w.state, &cmds);
        do_service(w.state, proto);
    }
    int saved_timeout = 0;
    XPSServerCommands cmds{commands};
};

// A client that sends nothing costs one chat_timeout, not one for the
// command probe and another for the frame reader.
TEST_F(XpsServerTest, SilentClientCostsOneTimeout) {
    Wire w;
    vstream_control(w.state.stream, VSTREAM_CTL_READ_FN, counting_read, VSTREAM_CTL_TIMEOUT, 1,
                    VSTREAM_CTL_END);
    timed_out_reads = 0;
    XPSServerProtocol proto(&w.state, &cmds);
    proto.dispatchRequest();
    EXPECT_EQ(timed_out_reads.load(), 1);
    EXPECT_EQ(w.state.chatError, CHAT_ERR_TIMEOUT);
    EXPECT_EQ(w.peer_read(), "");  // no protocol error for a silent client
}

// The client cut off for silence learns why.
TEST_F(XpsServerTest, SilentClientGetsTheTimeoutReply) {
    Wire w;
    LogCapture log;
    converse(w);
    EXPECT_EQ(w.peer_read(), "-7001|GB2312.A|1.0|timeout exceeded|");
    EXPECT_TRUE(log.contains("timeout from")) << log.text();
}

// A message field that does not end within its piece ends the conversation
// with -7003: the rest of it is never read as a command.
TEST_F(XpsServerTest, OverLongFieldCannotSmuggleACommand) {
    Wire w;
    w.feed("ECHO|A|1|" + std::string(1023, 'a') + "XVER|A|0|");
    w.close_peer();
    converse(w);
    EXPECT_EQ(w.peer_read(), "-7003|GB2312.A|1.0|field longer than 1022 characters|");
}

// A client that keeps a request coming one byte at a time is cut off by
// the request deadline; one whose content keeps the minimum rate is served.
TEST_F(XpsServerTest, DeadlinesForFramesAndContent) {
    struct Case {
        const char* name;
        std::string head;
        int drips;     // bytes sent 100 ms apart: 10 a second
        int min_rate;  // chat_body_min_rate
        const char* reply;
    } cases[] = {
        {"dripping_lead", "", 40, 0, "-7001|GB2312.A|1.0|timeout exceeded|"},
        {"dripping_content", "TAKE|A|0.40|", 40, 100, "-7001|GB2312.A|1.0|timeout exceeded|"},
        {"content_at_rate", "TAKE|A|0.12|", 12, 5, "+OK|GB2312.A|1.0|12|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        var_chat_timeout = 30;
        var_chat_request_timeout = 1;
        var_chat_body_timeout = 1;
        var_chat_body_min_rate = c.min_rate;
        Wire w;
        std::atomic<bool> stop{false};
        std::thread client([&] {
            w.feed(c.head);
            for (int i = 0; i < c.drips && !stop; ++i) {
                poll(nullptr, 0, 100);
                w.feed("z");
            }
            w.close_peer();
        });
        converse(w);
        stop = true;
        client.join();
        EXPECT_EQ(w.peer_read(), c.reply);
    }
}

}  // namespace
