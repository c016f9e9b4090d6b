// Tests of the watchdog: it trips after three unpatted intervals.
#include "util/watchdog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

using namespace vorn;

namespace {

volatile sig_atomic_t trips;

void count_trip(WATCHDOG*, char*) { trips++; }

// Sleeps in small steps until pred() holds or limit seconds pass.
template <class Pred>
bool wait_for(Pred pred, double limit) {
    auto start = std::chrono::steady_clock::now();
    while (!pred()) {
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > limit)
            return false;
        usleep(20000);
    }
    return true;
}

TEST(WatchdogTest, FiresActionAfterThreeIntervals) {
    trips = 0;
    WATCHDOG* wp = watchdog_create(3, count_trip, nullptr);  // 1-second intervals
    watchdog_start(wp);
    // Two intervals are not enough.
    usleep(1500000);
    EXPECT_EQ(0, trips);
    EXPECT_TRUE(wait_for([] { return trips > 0; }, 10)) << "watchdog never fired";
    EXPECT_EQ(1, trips);
    watchdog_destroy(wp);
}

TEST(WatchdogTest, PattingKeepsItQuiet) {
    trips = 0;
    WATCHDOG* wp = watchdog_create(3, count_trip, nullptr);
    watchdog_start(wp);
    for (int i = 0; i < 9; i++) {  // 4.5 seconds: more than three intervals
        usleep(500000);
        watchdog_pat();
    }
    EXPECT_EQ(0, trips);
    watchdog_stop(wp);
    watchdog_destroy(wp);
}

// Sleeps the whole time although alarms interrupt the sleep.
void pause_for(double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) usleep(10000);
}

// A start does not re-arm the alarm on each call (a busy loop starts the
// watchdog once per pass); the deadline must still follow the last start.
TEST(WatchdogTest, RestartMovesTheDeadlineToThreeIntervalsAfterIt) {
    trips = 0;
    WATCHDOG* wp = watchdog_create(3, count_trip, nullptr);
    watchdog_start(wp);
    pause_for(1.5);
    watchdog_start(wp);
    auto restarted = std::chrono::steady_clock::now();
    pause_for(2.0);  // 3.5 s after the first start, 2 s after the restart
    EXPECT_EQ(0, trips);
    EXPECT_TRUE(wait_for([] { return trips > 0; }, 5)) << "watchdog never fired";
    double after =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count();
    EXPECT_GE(after, 2.9);
    EXPECT_LT(after, 4.5);
    watchdog_destroy(wp);
}

// The alarm a start left behind may still come after a stop: a stopped
// watchdog must not count it.
TEST(WatchdogTest, StoppedWatchdogStaysQuiet) {
    trips = 0;
    WATCHDOG* wp = watchdog_create(3, count_trip, nullptr);
    watchdog_start(wp);
    pause_for(0.5);
    watchdog_stop(wp);
    pause_for(3.5);
    EXPECT_EQ(0, trips);
    watchdog_destroy(wp);
}

volatile sig_atomic_t outer_alarms;
void outer_handler(int) { outer_alarms++; }

TEST(WatchdogTest, DestroyRestoresPreviousAlarmAndHandler) {
    struct sigaction sa, old;
    sa.sa_handler = outer_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ASSERT_EQ(0, sigaction(SIGALRM, &sa, &old));
    outer_alarms = 0;
    alarm(2);  // pending while the watchdog exists
    WATCHDOG* wp = watchdog_create(30, count_trip, nullptr);
    watchdog_start(wp);
    watchdog_destroy(wp);
    EXPECT_TRUE(wait_for([] { return outer_alarms > 0; }, 10)) << "previous alarm was not re-armed";
    sigaction(SIGALRM, &old, nullptr);
}

TEST(WatchdogDeathTest, TooSmallTimeoutPanics) {
    EXPECT_EXIT(watchdog_create(2, nullptr, nullptr), testing::KilledBySignal(SIGABRT),
                "watchdog_create: timeout 2 is too small");
}

TEST(WatchdogDeathTest, WithoutActionTimeoutIsFatal) {
    EXPECT_EXIT(
        {
            watchdog_start(watchdog_create(3, nullptr, nullptr));
            for (;;) pause();
        },
        testing::ExitedWithCode(1), "watchdog timeout");
}

TEST(WatchdogDeathTest, WrongInstancePanics) {
    EXPECT_EXIT(
        {
            WATCHDOG* first = watchdog_create(30, nullptr, nullptr);
            watchdog_create(30, nullptr, nullptr);
            watchdog_start(first);
        },
        testing::KilledBySignal(SIGABRT), "watchdog_start: wrong watchdog instance");
}

}  // namespace
