// The reconnecting client stream to a local service.
#include "config/clnt_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "config/mail_params.h"
#include "util/listen.h"
#include "util/vstream.h"

using namespace vorn;

namespace {

// Follows one client stream across the loss of its server, with the test itself playing the server
// on a UNIX-domain listener in a temporary directory. It accepts a connection, closes it, and
// expects the next clnt_stream_access call to return a stream that works over a second connection.
TEST(ClntStream, ReconnectsAfterServerClosed) {
    char dir[] = "/tmp/clnt_stream_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string path = std::string(dir) + "/svc";
    int listen_fd = unix_listen(path.c_str(), 5, 0);
    ASSERT_GE(listen_fd, 0);

    var_ipc_timeout = 10;
    CLNT_STREAM* cs = clnt_stream_create(dir, "svc", 10, 100);
    VSTREAM* first = clnt_stream_access(cs);
    ASSERT_NE(nullptr, first);
    // The listen backlog completes the client's connect, so this single thread can call accept
    // after clnt_stream_access has returned without the two waiting on each other.
    int server1 = accept(listen_fd, nullptr, nullptr);
    ASSERT_GE(server1, 0);
    EXPECT_EQ(first, clnt_stream_access(cs));  // still connected: same stream

    close(server1);  // the server goes away
    VSTREAM* second = clnt_stream_access(cs);
    ASSERT_NE(nullptr, second);
    int server2 = accept(listen_fd, nullptr, nullptr);
    ASSERT_GE(server2, 0);
    // The fresh connection works end to end.
    vstream_fputs("ping", second);
    vstream_fflush(second);
    char buf[8] = {0};
    EXPECT_EQ(4, read(server2, buf, sizeof(buf)));
    EXPECT_STREQ("ping", buf);

    clnt_stream_free(cs);
    close(server2);
    close(listen_fd);
    unlink(path.c_str());
    rmdir(dir);
}

}  // namespace
