// Tests of endpoints, listen/connect/accept, descriptor flags and address
// lists, on 127.0.0.1 and in a temporary directory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/temp_path.h"
#include "util/connect.h"
#include "util/inet_addr_list.h"
#include "util/inet_addr_local.h"
#include "util/inet_util.h"
#include "util/iostuff.h"
#include "util/listen.h"
#include "util/mymalloc.h"

using namespace vorn;
using vorn_test::TempDir;

namespace {

// A loopback port that nobody listens on right now.
int unused_port() {
    // The port in sin is left at 0, so bind lets the kernel choose a free one and getsockname
    // reads it back. Closing the socket releases the port for the test. On failure the result is
    // -1, which callers catch by asserting a value above 0.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    if (bind(s, (struct sockaddr*)&sin, sizeof(sin)) < 0 ||
        getsockname(s, (struct sockaddr*)&sin, &len) < 0) {
        close(s);
        return -1;
    }
    close(s);
    return ntohs(sin.sin_port);
}

// Sends a few bytes each way over a connected pair of descriptors.
void exchange(int a, int b) {
    // A failed ASSERT here returns from this helper only; the calling test is marked as failed but
    // carries on.
    ASSERT_EQ(5, write(a, "hello", 5));
    char buf[16];
    ASSERT_EQ(5, read(b, buf, sizeof(buf)));
    EXPECT_EQ(0, memcmp(buf, "hello", 5));
    ASSERT_EQ(3, write(b, "bye", 3));
    ASSERT_EQ(3, read(a, buf, sizeof(buf)));
    EXPECT_EQ(0, memcmp(buf, "bye", 3));
}

// Without a colon the whole text is the port and the host is an empty string, not null. "a:b:25"
// splits at the last colon into "a:b" and "25".
TEST(SocketsTest, InetParseSplitsAtTheLastColon) {
    struct {
        const char* addr;
        const char* host;
        const char* port;
    } cases[] = {
        {"25", "", "25"},
        {"host:25", "host", "25"},
        {"a:b:25", "a:b", "25"},
        {":smtp", "", "smtp"},
    };
    for (auto& tc : cases) {
        char* host;
        char* port;
        char* buf = inet_parse(tc.addr, &host, &port);
        EXPECT_STREQ(tc.host, host) << tc.addr;
        EXPECT_STREQ(tc.port, port) << tc.addr;
        // Freed only after host and port have been compared, once per parsed address.
        myfree(buf);
    }
}

TEST(SocketsTest, FindInetAddrAndPort) {
    // Addresses and ports come back in network byte order, hence htonl and htons on the expected
    // side; inet_addr already yields that order.
    EXPECT_EQ(htonl(INADDR_LOOPBACK), find_inet_addr("127.0.0.1"));
    EXPECT_EQ(inet_addr("127.0.0.2"), find_inet_addr("127.0.0.2"));
    EXPECT_EQ(htonl(INADDR_LOOPBACK), find_inet_addr("localhost"));
    EXPECT_EQ(htons(25), find_inet_port("25", "tcp"));
    EXPECT_EQ(htons(65535), find_inet_port("65535", "tcp"));
}

// 65561 is 65536 + 25, so cutting it to 16 bits would quietly select port 25. It must end in the
// same fatal error as an unknown service name.
TEST(SocketsDeathTest, BadPortsAreFatal) {
    // "0" is not a port number: it is looked up (and fails) as a service name.
    EXPECT_EXIT(find_inet_port("0", "tcp"), testing::ExitedWithCode(1), "unknown service: 0/tcp");
    // Out of range: not silently wrapped into another port.
    EXPECT_EXIT(find_inet_port("65561", "tcp"), testing::ExitedWithCode(1),
                "unknown service: 65561/tcp");
    EXPECT_EXIT(find_inet_port("no-such-service-x", "tcp"), testing::ExitedWithCode(1),
                "unknown service: no-such-service-x/tcp");
}

TEST(SocketsTest, InetListenConnectAccept) {
    int port = unused_port();
    ASSERT_GT(port, 0);
    std::string addr = "127.0.0.1:" + std::to_string(port);
    int lfd = inet_listen(addr.c_str(), 5, NON_BLOCKING);
    ASSERT_GE(lfd, 0);
    EXPECT_TRUE(fcntl(lfd, F_GETFL) & O_NONBLOCK);

    // Nothing pending on a non-blocking listener: try again later.
    errno = 0;
    EXPECT_EQ(-1, inet_accept(lfd));
    EXPECT_EQ(EAGAIN, errno);

    // Covers connecting without and with a time limit. timed_connect panics on a timeout of 0, so
    // the two values have to take different paths, yet both must return a blocking descriptor as
    // requested.
    for (int timeout : {0, 2}) {
        int cfd = inet_connect(addr.c_str(), BLOCKING, timeout);
        ASSERT_GE(cfd, 0) << timeout;
        EXPECT_FALSE(fcntl(cfd, F_GETFL) & O_NONBLOCK) << timeout;
        // The accepted socket is blocking though the listener is not, and
        // close-on-exec exactly when asked for.
        const int flags = timeout ? SOCK_CLOEXEC : 0;
        int afd = -1;
        // The non-blocking listener may be asked before the connection is queued, so accept is
        // retried up to 100 times, 10 ms apart, for about one second.
        for (int i = 0; i < 100 && (afd = inet_accept(lfd, flags)) < 0; i++) usleep(10000);
        ASSERT_GE(afd, 0);
        EXPECT_FALSE(fcntl(afd, F_GETFL) & O_NONBLOCK) << timeout;
        EXPECT_EQ(flags != 0, (fcntl(afd, F_GETFD) & FD_CLOEXEC) != 0) << timeout;
        exchange(cfd, afd);
        ASSERT_EQ(4, write(cfd, "four", 4));
        // Gives the four bytes time to arrive. exchange has already read everything sent before,
        // so peekfd must report exactly 4.
        usleep(50000);
        EXPECT_EQ(4, peekfd(afd));
        close(afd);
        close(cfd);
    }

    // The empty host means localhost for connecting.
    int cfd = inet_connect((":" + std::to_string(port)).c_str(), NON_BLOCKING, 2);
    // Nobody accepts this connection. The kernel completes the handshake into the listen queue,
    // which is enough for connect to succeed.
    ASSERT_GE(cfd, 0);
    EXPECT_TRUE(fcntl(cfd, F_GETFL) & O_NONBLOCK);
    close(cfd);
    close(lfd);
}

TEST(SocketsTest, ConnectToClosedPortIsRefused) {
    int port = unused_port();
    ASSERT_GT(port, 0);
    std::string addr = "127.0.0.1:" + std::to_string(port);
    // A refusal must give the same errno whether or not a time limit is in force.
    for (int timeout : {0, 3}) {
        errno = 0;
        EXPECT_EQ(-1, inet_connect(addr.c_str(), BLOCKING, timeout)) << timeout;
        EXPECT_EQ(ECONNREFUSED, errno) << timeout;
    }
    // timed_connect leaves the descriptor to the caller.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The descriptor is made non-blocking beforehand so that connect can return at once and leave
    // the waiting to the time limit.
    non_blocking(fd, NON_BLOCKING);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    errno = 0;
    EXPECT_EQ(-1, timed_connect(fd, (struct sockaddr*)&sin, sizeof(sin), 2));
    EXPECT_EQ(ECONNREFUSED, errno);
    // Closing succeeds only if timed_connect left the descriptor open after its failure.
    EXPECT_EQ(0, close(fd));
}

TEST(SocketsTest, ConnectToSilentListenerTimesOut) {
    // A listener that never accepts: once its queue is full the kernel drops
    // further handshakes, so a connect gets no answer at all.
    int port = unused_port();
    ASSERT_GT(port, 0);
    std::string addr = "127.0.0.1:" + std::to_string(port);
    int lfd = inet_listen(addr.c_str(), 0, BLOCKING);
    std::vector<int> held;
    int result = 0;
    int err = 0;
    // Successful connections are kept open so that they go on filling the queue. The loop ends at
    // the first failure, or after 8 attempts of at most about a second each.
    for (int i = 0; i < 8 && result >= 0; i++) {
        errno = 0;
        result = inet_connect(addr.c_str(), BLOCKING, 1);
        // Saved at once, since later calls such as those made by push_back may change errno.
        err = errno;
        if (result >= 0) held.push_back(result);
    }
    EXPECT_EQ(-1, result) << "the queue never filled";
    EXPECT_EQ(ETIMEDOUT, err);
    for (int fd : held) close(fd);
    close(lfd);
}

TEST(SocketsDeathTest, TimedConnectBadTimeoutPanics) {
    // The address is null, so the timeout has to be rejected before the address is used.
    EXPECT_EXIT(timed_connect(0, nullptr, 0, 0), testing::KilledBySignal(SIGABRT),
                "timed_connect: bad timeout: 0");
}

TEST(SocketsTest, UnixListenConnectAccept) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string path = dir.file("sock");
    // A stale file at the path is replaced.
    int stale = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(stale, 0);
    close(stale);

    int lfd = unix_listen(path.c_str(), 5, BLOCKING);
    ASSERT_GE(lfd, 0);
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // bind applies the umask to a socket file, so 022 would leave 0755. Finding 0666 shows that
    // the mode is set explicitly.
    EXPECT_EQ(0666u, st.st_mode & 0777);

    int cfd = unix_connect(path.c_str(), BLOCKING, 2);
    ASSERT_GE(cfd, 0);
    // unix_connect has already returned, so a connection is waiting and this blocking accept does
    // not hang.
    int afd = unix_accept(lfd);
    ASSERT_GE(afd, 0);
    exchange(cfd, afd);
    close(afd);
    close(cfd);
    close(lfd);

    errno = 0;
    EXPECT_EQ(-1, unix_connect(dir.file("nothing").c_str(), BLOCKING, 0));
    EXPECT_EQ(ENOENT, errno);
}

// sun_path holds 108 bytes on Linux. Five characters of "/tmp/" plus 103 make 108, leaving no room
// for the terminating null. In the expected pattern x{103} is a repeat count, and the newline
// rules out further characters.
TEST(SocketsDeathTest, UnixPathOf108CharactersIsFatal) {
    std::string path = "/tmp/" + std::string(103, 'x');
    ASSERT_EQ(108u, path.size());
    EXPECT_EXIT(unix_listen(path.c_str(), 5, BLOCKING), testing::ExitedWithCode(1),
                "unix-domain name too long: /tmp/x{103}\n");
    EXPECT_EXIT(unix_connect(path.c_str(), BLOCKING, 1), testing::ExitedWithCode(1),
                "unix-domain name too long: /tmp/x{103}\n");
}

TEST(SocketsTest, DescriptorFlagsReturnPreviousSetting) {
    int fds[2];
    ASSERT_EQ(0, duplex_pipe(fds));
    struct {
        int on;
        int previous;
    } steps[] = {{1, 0}, {1, 1}, {0, 1}, {0, 0}};
    for (auto& s : steps) {
        EXPECT_EQ(s.previous, close_on_exec(fds[0], s.on));
        EXPECT_EQ(s.on != 0, (fcntl(fds[0], F_GETFD) & FD_CLOEXEC) != 0);
        EXPECT_EQ(s.previous, non_blocking(fds[0], s.on));
        EXPECT_EQ(s.on != 0, (fcntl(fds[0], F_GETFL) & O_NONBLOCK) != 0);
    }
    // An open descriptor with nothing to read gives 0, while the closed one below gives -1.
    EXPECT_EQ(0, peekfd(fds[0]));
    // The last step left non-blocking mode off, so the reads in exchange can wait for their data.
    exchange(fds[0], fds[1]);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(-1, peekfd(fds[0]));

    // Filled with -1 so that the check can tell whether the failed call wrote to the array.
    int pair[2] = {-1, -1};
    EXPECT_EQ(-1, sane_socketpair(AF_INET, SOCK_STREAM, 0, pair));  // not supported
    EXPECT_EQ(-1, pair[0]);
}

TEST(SocketsDeathTest, FlagChangeOnClosedDescriptorIsFatal) {
    // The patterns are regular expressions, hence the escaped parentheses. The test relies on
    // descriptor 1000 not being open.
    EXPECT_EXIT(close_on_exec(1000, 1), testing::ExitedWithCode(1),
                "close_on_exec: fcntl\\(1000\\): get flags: Bad file descriptor");
    EXPECT_EXIT(non_blocking(1000, 1), testing::ExitedWithCode(1),
                "non_blocking: fcntl\\(1000\\): get flags: Bad file descriptor");
}

TEST(SocketsTest, OpenLimit) {
    // An argument of 0 asks for the limit without changing it, so a second query must agree with
    // the first.
    int current = open_limit(0);
    EXPECT_GT(current, 0);
    EXPECT_EQ(current, open_limit(0));
    errno = 0;
    EXPECT_EQ(-1, open_limit(-1));
    EXPECT_EQ(EINVAL, errno);
}

TEST(SocketsTest, InetAddrListGrowsAndUniq) {
    INET_ADDR_LIST list;
    inet_addr_list_init(&list);
    EXPECT_EQ(0, list.used);
    EXPECT_EQ(2, list.size);
    const char* texts[] = {"10.0.0.2", "127.0.0.1", "10.0.0.2", "1.2.3.4", "127.0.0.1"};
    // Five additions to a list with room for 2 force it to grow, and duplicates are kept at this
    // stage.
    for (const char* t : texts) EXPECT_EQ(1, inet_addr_host(&list, t));
    EXPECT_EQ(5, list.used);
    EXPECT_GE(list.size, 5);
    inet_addr_list_uniq(&list);
    ASSERT_EQ(3, list.used);
    // Sorted by the raw (network order) value.
    for (int i = 1; i < list.used; i++) EXPECT_LT(list.addrs[i - 1].s_addr, list.addrs[i].s_addr);
    // New entries are appended after the three sorted ones, which is why localhost is expected at
    // index 3. A name may resolve to more than one address, hence at least 1.
    EXPECT_GE(inet_addr_host(&list, "localhost"), 1);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), list.addrs[3].s_addr);
    inet_addr_list_free(&list);
}

TEST(SocketsTest, InetAddrLocalFindsLoopbackWithMask) {
    INET_ADDR_LIST addrs, masks;
    inet_addr_list_init(&addrs);
    inet_addr_list_init(&masks);
    // The two lists run in parallel: the mask at index i belongs to the address at index i, so
    // their lengths must match.
    int n = inet_addr_local(&addrs, &masks);
    EXPECT_EQ(n, addrs.used);
    EXPECT_EQ(addrs.used, masks.used);
    bool found = false;
    for (int i = 0; i < addrs.used; i++) {
        EXPECT_NE(0u, addrs.addrs[i].s_addr);
        if (addrs.addrs[i].s_addr == htonl(INADDR_LOOPBACK)) {
            found = true;
            EXPECT_EQ(htonl(0xff000000), masks.addrs[i].s_addr);
        }
    }
    EXPECT_TRUE(found) << "no 127.0.0.1 among " << n << " interface addresses";
    EXPECT_EQ(n, inet_addr_local(&addrs, nullptr));  // appends again, no masks
    EXPECT_EQ(2 * n, addrs.used);
    inet_addr_list_free(&addrs);
    inet_addr_list_free(&masks);
}

}  // namespace
