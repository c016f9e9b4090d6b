// The status endpoint inside one process: its event loop, a socket in a
// temporary directory and service records built by hand. Each case runs in
// a child, since the event loop and the master's lists are process-wide.

#include "process/master_ctl.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/forked_check.h"
#include "common/temp_path.h"
#include "config/mail_params.h"
#include "process/master_proto.h"
#include "process/master_stats.h"
#include "util/argv.h"
#include "util/events.h"
#include "util/mymalloc.h"

namespace vorn {
namespace {

int connect_to(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&sun), sizeof(sun)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads what is there without waiting; false at end of file.
bool drain(int fd, std::string* got) {
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
            got->append(buf, static_cast<size_t>(n));
            continue;
        }
        return n < 0;
    }
}

// Services with long names, so that one JSON answer is far larger than a
// socket buffer and the endpoint must write it in pieces.
void add_many_services(int count) {
    for (int n = 0; n < count; n++) {
        MASTER_SERV* serv = new MASTER_SERV();
        std::string name = "private/" + std::string(400, 'a' + n % 26) + std::to_string(n);
        serv->name = mystrdup(name.c_str());
        serv->type = MASTER_SERV_UNIX;
        serv->args = argv_alloc(2);
        argv_add(serv->args, "svc", (char*)nullptr);
        serv->next = master_head;
        master_head = serv;
        master_stats_service_new(serv);
    }
}

void start_endpoint(const char* dir) {
    var_pid_dir = mystrdup(dir);
    var_procname = mystrdup("master");
    CHILD_CHECK(master_ctl_init() == 0);
}

TEST(MasterCtl, AClientThatReadsNothingHoldsUpNobody) {
    vorn_test::TempDir dir;
    vorn_test::ChildResult r = vorn_test::run_in_child([&] {
        add_many_services(1500);
        start_endpoint(dir.path().c_str());
        std::string sock = master_ctl_path(dir.path().c_str(), "master");

        int deaf = connect_to(sock);
        CHILD_CHECK(deaf >= 0);
        CHILD_CHECK(write(deaf, "json\n", 5) == 5);
        for (int n = 0; n < 10; n++) event_loop(0);  // the socket buffer fills up

        int reader = connect_to(sock);
        CHILD_CHECK(reader >= 0);
        CHILD_CHECK(write(reader, "json\n", 5) == 5);
        std::string answer;
        int passes = 0;
        while (drain(reader, &answer) && passes++ < 100000) event_loop(0);
        CHILD_CHECK(answer.size() > 600000);
        CHILD_CHECK(answer.compare(0, 11, "{\"master\":{") == 0);
        CHILD_CHECK(answer.compare(answer.size() - 3, 3, "]}\n") == 0);

        // The slow one still gets its whole answer once it reads.
        std::string late;
        passes = 0;
        while (drain(deaf, &late) && passes++ < 100000) event_loop(0);
        CHILD_CHECK(late.size() > 600000);
        CHILD_CHECK(late.compare(late.size() - 3, 3, "]}\n") == 0);
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.output;
}

TEST(MasterCtl, DirectoryOfAnotherUserIsNotUsed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the directory to another user";
    vorn_test::TempDir dir;
    std::string status = master_ctl_dir(dir.path().c_str());
    ASSERT_EQ(mkdir(status.c_str(), 0700), 0);
    ASSERT_EQ(chown(status.c_str(), 1, 1), 0);  // daemon, or whoever has uid 1
    vorn_test::ChildResult r = vorn_test::run_in_child([&] {
        var_pid_dir = mystrdup(dir.path().c_str());
        var_procname = mystrdup("master");
        CHILD_CHECK(master_ctl_init() == -1);
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.output;
    EXPECT_NE(r.output.find("status directory " + status +
                            ": not a directory owned by uid 0 -- no status endpoint"),
              std::string::npos)
        << r.output;
    struct stat st;
    EXPECT_NE(stat((status + "/master.sock").c_str(), &st), 0);
}

TEST(MasterCtl, LooseDirectoryModeIsTightened) {
    vorn_test::TempDir dir;
    std::string status = master_ctl_dir(dir.path().c_str());
    ASSERT_EQ(mkdir(status.c_str(), 0700), 0);
    ASSERT_EQ(chmod(status.c_str(), 0777), 0);
    vorn_test::ChildResult r = vorn_test::run_in_child([&] { start_endpoint(dir.path().c_str()); });
    EXPECT_TRUE(r.exited && r.status == 0) << r.output;
    struct stat st;
    ASSERT_EQ(stat(status.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat((status + "/master.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace vorn
