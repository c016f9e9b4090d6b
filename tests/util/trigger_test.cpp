// Tests of the triggers: the request arrives, and the client end is released
// when the service hangs up or the trigger's timer expires.
#include "util/trigger.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log_capture.h"
#include "util/events.h"
#include "util/iostuff.h"
#include "util/listen.h"

using namespace vorn;

namespace {

int open_fds() {
    int n = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (struct dirent* d = readdir(dir))
        if (d->d_name[0] != '.') n++;
    closedir(dir);
    return n - 1;  // the directory's own descriptor
}

// Runs event loop passes until the descriptor count drops to want or limit
// seconds pass.
bool loop_until_fds(int want, double limit) {
    auto start = std::chrono::steady_clock::now();
    while (open_fds() != want) {
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > limit)
            return false;
        event_loop(1);
    }
    return true;
}

class TriggerTest : public testing::Test {
  protected:
    void SetUp() override {
        char templ[] = "/tmp/vorn_trig_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(templ));
        dir_ = templ;
        path_ = dir_ + "/wakeup";
        lfd_ = unix_listen(path_.c_str(), 5, BLOCKING);
    }
    void TearDown() override {
        trigger_grace_for_testing(100);
        if (lfd_ >= 0) close(lfd_);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    // Accepts the trigger's connection and reads its request.
    int accept_request(std::string* request) {
        int afd = unix_accept(lfd_);
        if (afd < 0) return -1;
        char buf[64];
        ssize_t n = read(afd, buf, sizeof(buf));
        request->assign(buf, n > 0 ? (size_t)n : 0);
        return afd;
    }
    std::string dir_, path_;
    int lfd_ = -1;
};

TEST_F(TriggerTest, ServiceThatClosesReleasesTheTrigger) {
    vorn_test::LogCapture log;
    int before = open_fds();
    ASSERT_EQ(0, unix_trigger(path_.c_str(), "W", 1, 5));
    EXPECT_EQ(before + 1, open_fds());  // held open for the service
    std::string request;
    int afd = accept_request(&request);
    ASSERT_GE(afd, 0);
    EXPECT_EQ(std::string("W\0", 2), request);
    close(afd);
    EXPECT_TRUE(loop_until_fds(before, 10));
    EXPECT_EQ("", log.text());
}

TEST_F(TriggerTest, ServiceThatNeverClosesIsAbandonedAtTheTimer) {
    trigger_grace_for_testing(0);  // the wait is the timeout alone
    vorn_test::LogCapture log;
    int before = open_fds();
    ASSERT_EQ(0, unix_trigger(path_.c_str(), "abc", 3, 1));
    std::string request;
    int afd = accept_request(&request);
    ASSERT_GE(afd, 0);
    EXPECT_EQ(std::string("abc\0", 4), request);
    EXPECT_TRUE(loop_until_fds(before + 1, 10));  // only our end of it is left
    EXPECT_NE(std::string::npos, log.text().find("unix_trigger: read timeout for service " + path_))
        << log.text();
    close(afd);
}

TEST_F(TriggerTest, InetTriggerAndConnectFailure) {
    int before = open_fds();
    EXPECT_EQ(-1, unix_trigger((dir_ + "/absent").c_str(), "x", 1, 1));
    EXPECT_EQ(before, open_fds());

    // A loopback port nobody uses, for a TCP service of our own.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    ASSERT_EQ(0, bind(probe, (struct sockaddr*)&sin, sizeof(sin)));
    ASSERT_EQ(0, getsockname(probe, (struct sockaddr*)&sin, &len));
    close(probe);
    std::string addr = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));

    EXPECT_EQ(-1, inet_trigger(addr.c_str(), "x", 1, 1));  // nobody listens yet
    EXPECT_EQ(before, open_fds());

    int ilfd = inet_listen(addr.c_str(), 5, BLOCKING);
    before = open_fds();
    ASSERT_EQ(0, inet_trigger(addr.c_str(), "go", 2, 2));
    int afd = inet_accept(ilfd);
    ASSERT_GE(afd, 0);
    char buf[8];
    ASSERT_EQ(3, read(afd, buf, sizeof(buf)));
    EXPECT_EQ(0, memcmp(buf, "go", 3));
    close(afd);
    EXPECT_TRUE(loop_until_fds(before, 10));
    close(ilfd);
}

}  // namespace
