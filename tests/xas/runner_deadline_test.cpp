// The request deadlines of an XAS exchange: the header phase is held to the
// request deadline, a body to the body deadlines, whatever chat_timeout is.

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <string>
#include <thread>

#include "chat/chat_deadline.h"
#include "config/mail_params.h"
#include "xas/runner_filter.h"
#include "xas/runner_request.h"
#include "xas_exchange.h"

namespace {

using namespace vorn;
using vorn_test::Exchange;
using vorn_test::pk;
using vorn_test::ScopedVar;

// Feeds bytes one at a time, 100 ms apart, from a thread; joined at the end.
class Drip {
  public:
    Drip(Exchange& x, std::string bytes) {
        thread_ = std::thread([&x, bytes, this] {
            for (size_t i = 0; i < bytes.size() && !stop_; ++i) {
                poll(nullptr, 0, 100);
                x.wire.feed(bytes.substr(i, 1));
            }
        });
    }
    ~Drip() {
        stop_ = true;
        thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One second for the head, and the body held to its own limits: a body of
// 30 bytes at 10 a second takes three seconds and is read whole, while a
// head that drips for as long is cut off.
TEST(RunnerDeadline, HeadAndBodyHaveTheirOwnLimits) {
    ScopedVar request_limit(var_chat_request_timeout, 1);
    ScopedVar idle_limit(var_chat_idle_timeout, 30);
    ScopedVar body_limit(var_chat_body_timeout, 1);
    ScopedVar rate(var_chat_body_min_rate, 5);  // each byte buys 200 ms
    const std::string body(30, 'b');
    {
        Exchange x(30);
        ChatDeadline deadline;
        chat_deadline_install(x.wire.state, deadline);
        chat_request_begin(&x.wire.state);
        std::string head = pk('d', "PUT") + pk('o', "/up") + pk('D', body);
        head.resize(head.size() - body.size());  // the chunk's header, not its bytes
        x.start(head);
        EXPECT_EQ(deadline.phase, CHAT_PHASE_BODY);
        Drip drip(x, body + pk('Z'));
        std::string got;
        char buf[64];
        for (int n; got.size() < body.size() && (n = x.request.filter->read(buf, 0, 64)) > 0;)
            got.append(buf, static_cast<size_t>(n));
        EXPECT_EQ(got, body);
        EXPECT_EQ(x.wire.state.chatError, CHAT_ERR_NONE);
        chat_deadline_remove(x.wire.state);
    }
    {
        Exchange x(30);
        ChatDeadline deadline;
        chat_deadline_install(x.wire.state, deadline);
        chat_request_begin(&x.wire.state);
        Drip drip(x, pk('d', "PUT") + pk('o', std::string(40, 'u')) + pk('Z'));
        x.request.handleConnection();
        EXPECT_EQ(x.wire.state.chatError, CHAT_ERR_TIMEOUT);
        EXPECT_STREQ(chat_deadline_expired(&x.wire.state), "request");
        chat_deadline_remove(x.wire.state);
    }
}

}  // namespace
