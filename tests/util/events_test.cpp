// Tests of the event loop: timer order, dispatch order and misuse.
#include "util/events.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "util/iostuff.h"

using namespace vorn;

namespace {

// Drives the event loop through timers and descriptors, mostly in single passes of event_loop(0),
// and checks which callbacks ran and in what order. Callbacks either append to the shared trace or
// bump a counter reached through their context pointer. The loop's state belongs to the process
// and outlives a test, so the fixture clears the trace before each test and cancels the shared
// timers after it, and tests disable descriptors before closing them. The misuse cases abort, so
// each runs in a child process, which also keeps its registrations away from later tests.
std::vector<std::string> trace;

// Contexts are static strings; the trace records which one fired.
char ctx_a[] = "a";
char ctx_b[] = "b";
char ctx_c[] = "c";

void timer_cb(int event, char* context) {
    EXPECT_EQ(EVENT_TIME, event);
    trace.push_back(std::string("timer ") + context);
}

// Requests another timer while the loop is already running timers, to show whether the same pass
// picks it up.
void chain_cb(int event, char* context) {
    EXPECT_EQ(EVENT_TIME, event);
    trace.push_back(std::string("chain ") + context);
    event_request_timer(timer_cb, ctx_c, 0);
}

// A connected pair with a byte waiting at end [0].
struct Pair {
    int fds[2] = {-1, -1};
    Pair() {
        EXPECT_EQ(0, duplex_pipe(fds));
        EXPECT_EQ(1, write(fds[1], "x", 1));
    }
    ~Pair() {
        for (int fd : fds) {
            // Has to come before close: the loop would otherwise go on watching a number that is
            // closed or already reused for another file.
            event_disable_readwrite(fd);
            close(fd);
        }
    }
};

class EventsTest : public testing::Test {
  protected:
    void SetUp() override { trace.clear(); }
    // Cancelling a timer that is not pending just returns -1, so the full set can be cancelled
    // whatever the test requested.
    void TearDown() override {
        // Leave no timers behind for the next test in this process.
        event_cancel_timer(timer_cb, ctx_a);
        event_cancel_timer(timer_cb, ctx_b);
        event_cancel_timer(timer_cb, ctx_c);
        event_cancel_timer(chain_cb, ctx_a);
    }
};

TEST_F(EventsTest, SameSecondTimersRunInRequestOrder) {
    event_request_timer(timer_cb, ctx_a, 0);
    event_request_timer(timer_cb, ctx_b, 0);
    event_request_timer(timer_cb, ctx_c, 0);
    event_loop(0);
    EXPECT_EQ((std::vector<std::string>{"timer a", "timer b", "timer c"}), trace);
    EXPECT_EQ(-1, event_cancel_timer(timer_cb, ctx_a));  // already fired
}

TEST_F(EventsTest, RequestingAgainMovesTheTimer) {
    // A timer is identified by its callback together with its context: a different context makes a
    // separate timer, while the same pair replaces the earlier request.
    event_request_timer(timer_cb, ctx_a, 0);
    event_request_timer(timer_cb, ctx_b, 0);
    event_request_timer(timer_cb, ctx_a, 0);  // now behind b, and only once
    event_loop(0);
    EXPECT_EQ((std::vector<std::string>{"timer b", "timer a"}), trace);

    // A far timer moved close runs; moved far again it does not.
    trace.clear();
    event_request_timer(timer_cb, ctx_a, 1000);
    event_request_timer(timer_cb, ctx_a, 0);
    event_request_timer(timer_cb, ctx_b, 0);
    event_request_timer(timer_cb, ctx_b, 1000);
    event_loop(0);
    EXPECT_EQ((std::vector<std::string>{"timer a"}), trace);
    // Cancelling returns the seconds that were left. The lower bound of 998 allows for clock ticks
    // between the request and this call.
    int left = event_cancel_timer(timer_cb, ctx_b);
    EXPECT_GE(left, 998);
    EXPECT_LE(left, 1000);
    EXPECT_EQ(-1, event_cancel_timer(timer_cb, ctx_b));
}

void read_cb(int event, char* context) {
    trace.push_back(std::string(event == EVENT_READ ? "read " : "other ") + context);
}

TEST_F(EventsTest, TimersRunBeforeDescriptorsIncludingNewDelayZeroTimers) {
    Pair p;
    event_enable_read(p.fds[0], read_cb, ctx_b);
    event_request_timer(chain_cb, ctx_a, 0);
    // One pass covers all three steps: the chain timer, the timer it requests with delay 0, and
    // only then the waiting byte.
    event_loop(0);
    EXPECT_EQ((std::vector<std::string>{"chain a", "timer c", "read b"}), trace);
}

// Passed as the context of one descriptor and naming the other, so that whichever callback runs
// first switches off its rival.
struct DisableCtx {
    int other_fd;
    int calls;
};

void disabling_cb(int, char* context) {
    DisableCtx* dc = reinterpret_cast<DisableCtx*>(context);
    dc->calls++;
    event_disable_readwrite(dc->other_fd);
}

TEST_F(EventsTest, DescriptorDisabledByEarlierCallbackIsSkipped) {
    Pair p1, p2;
    // Both descriptors are readable, and the one with the lower number is expected to be served
    // first. The numbers are compared instead of relying on the order in which p1 and p2 were
    // opened.
    int low = std::min(p1.fds[0], p2.fds[0]);
    int high = std::max(p1.fds[0], p2.fds[0]);
    DisableCtx low_ctx{high, 0}, high_ctx{low, 0};
    event_enable_read(low, disabling_cb, reinterpret_cast<char*>(&low_ctx));
    event_enable_read(high, disabling_cb, reinterpret_cast<char*>(&high_ctx));
    event_loop(0);
    EXPECT_EQ(1, low_ctx.calls);
    // The high descriptor was ready in the same pass, but the low one's callback had disabled it
    // before its turn came.
    EXPECT_EQ(0, high_ctx.calls);
}

TEST_F(EventsTest, OneCallbackPerDescriptorPerPassAndWriteBeatsRead) {
    int fds[2];
    ASSERT_EQ(0, duplex_pipe(fds));
    // Makes fds[0] readable as well as writable, while the callback accepts nothing but
    // EVENT_WRITE.
    ASSERT_EQ(1, write(fds[1], "x", 1));
    int calls = 0;
    // Without captures the lambda converts to a plain function pointer, so the counter travels
    // through the context.
    auto cb = [](int event, char* context) {
        EXPECT_EQ(EVENT_WRITE, event);
        ++*reinterpret_cast<int*>(context);
    };
    event_enable_write(fds[0], cb, reinterpret_cast<char*>(&calls));
    event_enable_write(fds[0], cb, reinterpret_cast<char*>(&calls));  // same request: no-op
    event_loop(0);
    EXPECT_EQ(1, calls);
    event_disable_readwrite(fds[0]);
    event_disable_readwrite(fds[0]);  // harmless
    event_loop(0);
    EXPECT_EQ(1, calls);
    close(fds[0]);
    close(fds[1]);
}

void flag_cb(int, char* context) { ++*reinterpret_cast<int*>(context); }

TEST_F(EventsTest, LoopReturnsWhenTheFirstTimerIsDue) {
    int fired = 0;
    event_request_timer(flag_cb, reinterpret_cast<char*>(&fired), 2);
    auto start = std::chrono::steady_clock::now();
    event_loop(5);
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(1, fired);      // one pass was enough: the wait ended at the timer
    EXPECT_LT(elapsed, 4.5);  // not the full 5 seconds (generous for loaded machines)
    // The context points at a local variable, so no timer may remain that would use it after the
    // test returns; -1 confirms that none is pending.
    EXPECT_EQ(-1, event_cancel_timer(flag_cb, reinterpret_cast<char*>(&fired)));
}

// A signal handler may portably write an object of this type, and volatile makes the test read it
// afresh after the loop.
volatile sig_atomic_t alarm_seen;
void on_alarm(int) { alarm_seen = 1; }

TEST_F(EventsTest, UnboundedWaitEndsOnSignal) {
    struct sigaction sa, old;
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // select must see EINTR
    ASSERT_EQ(0, sigaction(SIGALRM, &sa, &old));
    alarm_seen = 0;
    alarm(1);
    event_loop(-1);  // no timers and nothing ready: only the signal ends it
    // Drops an alarm still pending if the loop returned early. This must precede restoring the old
    // action, which by default would end the process on SIGALRM.
    alarm(0);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(1, alarm_seen);
}

// Runs from inside event_loop, so its own call arrives while the outer one is still active.
void recursive_cb(int, char*) { event_loop(0); }

// run is a plain function pointer, so the cases cannot capture anything; message is a regular
// expression matched against the child's error output.
struct DeathCase {
    const char* name;
    void (*run)();
    const char* message;
};

TEST(EventsDeathTest, MisusePanics) {
    // Static so that the lambdas below can use it without a capture.
    static int fds[2];
    ASSERT_EQ(0, duplex_pipe(fds));
    const DeathCase cases[] = {
        {"read after write",
         [] {
             event_enable_write(fds[0], flag_cb, nullptr);
             event_enable_read(fds[0], flag_cb, nullptr);
         },
         "event_enable_read: fd [0-9]+: multiple I/O request"},
        {"other context",
         [] {
             event_enable_read(fds[0], flag_cb, nullptr);
             // The callback is the same but the context differs, so this is a conflict and not the
             // harmless repeat of an identical request.
             event_enable_read(fds[0], flag_cb, ctx_a);
         },
         "event_enable_read: fd [0-9]+: multiple I/O request"},
        {"write after read",
         [] {
             event_enable_read(fds[0], flag_cb, nullptr);
             event_enable_write(fds[0], flag_cb, nullptr);
         },
         "event_enable_write: fd [0-9]+: multiple I/O request"},
        {"bad fd", [] { event_enable_read(-1, flag_cb, nullptr); },
         "event_enable_read: bad file descriptor: -1"},
        {"fd too large", [] { event_disable_readwrite(1024); },
         "event_disable_readwrite: bad file descriptor: 1024"},
        {"negative delay", [] { event_request_timer(flag_cb, nullptr, -1); },
         "event_request_timer: invalid delay: -1"},
        {"repeated init",
         [] {
             event_cancel_timer(flag_cb, nullptr);  // initialises
             event_init();
         },
         "event_init: repeated call"},
        {"recursion",
         [] {
             // Delay 0 makes the timer due in the pass started on the next line.
             event_request_timer(recursive_cb, nullptr, 0);
             event_loop(0);
         },
         "event_loop: recursive call"},
    };
    for (const DeathCase& tc : cases)
        EXPECT_EXIT(tc.run(), testing::KilledBySignal(SIGABRT), tc.message) << tc.name;
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
