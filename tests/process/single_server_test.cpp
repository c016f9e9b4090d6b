// The single-server skeleton: options, the (type, value) list, status records
// on descriptor 5, max_use, the master going away; flow-control tokens.

#include "process/single_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "config/mail_conf.h"
#include "config/mail_params.h"
#include "process/mail_flow.h"
#include "process/master_proto.h"
#include "util/vstream.h"

namespace vorn {
namespace {

// Runs single_server_main in child processes, because it never returns, and checks its options,
// its hooks and its dealings with the master. The option and hook cases call run inside
// EXPECT_EXIT and match what report_service prints on standard error. The socket cases build a
// ServiceProcess, which forks a service with its descriptors laid out as under the master; they
// then talk to it with fetch and collect its status records with read_status. Both kinds take
// their configuration from the directory that the fixture fills and names in MAIL_CONFIG. The
// flow-control test at the end stands alone and needs no fixture.
int test_limit;
// The 5 is what test_limit holds when nothing sets it, and the row with the null name ends the
// table.
const CONFIG_INT_TABLE test_int_table[] = {
    {"test_limit", 5, &test_limit, 1, 0},
    {nullptr, 0, nullptr, 0, 0},
};

// Reports what the skeleton set up, on standard error.
void report_service(VSTREAM*, char* name, char** argv) {
    // The brackets make argument borders visible, so "<x><-y>" cannot be confused with a single
    // argument.
    std::string args;
    for (char** cpp = argv; *cpp; cpp++) args += std::string("<") + *cpp + ">";
    // A parameter that is not set prints as (null) and one set to nothing as [], which is how the
    // test of -o without a value tells them apart.
    const char* foo = mail_conf_lookup("foo");
    const char* bar = mail_conf_lookup("bar");
    fprintf(stderr, "name=%s foo=[%s] bar=[%s] use=%d idle=%d limit=%d args=%s\n", name,
            foo ? foo : "(null)", bar ? bar : "(null)", var_use_limit, var_idle_limit, test_limit,
            args.c_str());
}

// Writes only; flushing and closing the stream are left to the skeleton that called it.
void hello_service(VSTREAM* stream, char*, char**) { vstream_fputs("hello\n", stream); }

void pre_hook(char*, char**) { fprintf(stderr, "pre-init\n"); }
void post_hook(char*, char**) { fprintf(stderr, "post-init\n"); }

class SingleServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/single_server_XXXXXX";
        // mkdtemp fills in the template in place, so the name may be copied only after this call.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::ofstream(dir_ + "/main.conf") << "mail_owner = daemon\n"
                                              "default_privs = nobody\n"
                                              "setgid_group = mail\n"
                                              "myhostname = localhost.localdomain\n"
                                              "inet_interfaces = 127.0.0.1\n"
                                              "process_id_directory = "
                                           << dir_ << "\n";
        // Log lines go to standard error as the bare message, where EXPECT_EXIT can match them
        // next to the output of report_service.
        std::ofstream(dir_ + "/vornlog.properties")
            << "log4j.rootLogger=INFO, err\n"
               "log4j.appender.err=org.apache.log4j.ConsoleAppender\n"
               "log4j.appender.err.Target=System.err\n"
               "log4j.appender.err.layout=org.apache.log4j.PatternLayout\n"
               "log4j.appender.err.layout.ConversionPattern=%m%n\n";
        // The configuration reader waits for a file modified in the last
        // second to settle; an old time stamp spares every start that wait.
        struct timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
        // Has to follow the writing of main.conf, which would give the file a fresh time stamp
        // again.
        utimes((dir_ + "/main.conf").c_str(), times);
        setenv("MAIL_CONFIG", dir_.c_str(), 1);
        setenv("VORN_MSG_EXIT_DELAY", "0", 1);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    std::string dir_;
};

// Runs single_server_main with args (argv[0] is "svc") in this process.
template <class... Extra>
[[noreturn]] void run(std::vector<std::string> args, SINGLE_SERVER_FN fn, Extra... extra) {
    static std::vector<std::string> keep;
    keep = args;
    // The name goes in before the pointers are collected, since inserting at the front moves the
    // strings that argv will point to.
    keep.insert(keep.begin(), "svc");
    static std::vector<char*> argv;
    argv.clear();
    for (std::string& a : keep) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The extra values pass through a C argument list as type and value pairs, so callers must end
    // them with MAIL_SERVER_END. The count leaves out the null pointer that closes argv.
    single_server_main(static_cast<int>(keep.size()), argv.data(), fn, extra...);
}

struct BadStart {
    std::vector<std::string> args;
    const char* message;
};

TEST_F(SingleServerTest, BadOptionsAreFatal) {
    // The transport name is accepted in any case: UNIX leads to a lock file called unix.svc.
    // Without -n the service name in it is argv[0].
    const BadStart cases[] = {
        {{"-q"}, "invalid option: q"},
        {{"-s", "0"}, "invalid socket_count: 0"},
        {{"-s", "two"}, "invalid socket_count: two"},
        {{"-t", "udp"}, "unsupported transport type: udp"},
        {{"-o", "process_id_directory=/nonexistent/dir", "-t", "UNIX"},
         "open lock file /nonexistent/dir/unix.svc: cannot "},
        {{"-o", "max_use=lots", "-S"}, "bad numerical configuration: max_use = lots"},
    };
    for (const BadStart& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EXIT(run(c.args, report_service, MAIL_SERVER_END), ::testing::ExitedWithCode(1),
                    c.message);
    }
}

TEST_F(SingleServerTest, ProcessLimitRequirements) {
    // The solitary setting demands -l and the unlimited one -z, the flags that the master.conf
    // reader adds for limits of 1 and 0. The message uses the name from -n when there is one.
    EXPECT_EXIT(run({"-S"}, report_service, MAIL_SERVER_SOLITARY, MAIL_SERVER_END),
                ::testing::ExitedWithCode(1), "service svc requires a process limit of 1");
    EXPECT_EXIT(run({"-n", "front", "-S"}, report_service, MAIL_SERVER_UNLIMITED, MAIL_SERVER_END),
                ::testing::ExitedWithCode(1), "service front requires a process limit of 0");
    EXPECT_EXIT(run({"-l", "-S"}, report_service, MAIL_SERVER_SOLITARY, MAIL_SERVER_END),
                ::testing::ExitedWithCode(0), "name=svc ");
    EXPECT_EXIT(run({"-z", "-S"}, report_service, MAIL_SERVER_UNLIMITED, MAIL_SERVER_END),
                ::testing::ExitedWithCode(0), "name=svc ");
}

// The override "bar=a=b" is split at the first '=', so the value keeps the second one.
TEST_F(SingleServerTest, OverridesTablesAndRemainingArguments) {
    // -o without '=' stores an empty value; -m and -i set max_use and
    // max_idle; option parsing stops at the first non-option.
    EXPECT_EXIT(run({"-c", "-D", "-u", "-o", "foo", "-o", "bar=a=b", "-m", "7", "-i", "9", "-o",
                     "test_limit=12", "-n", "front", "-S", "x", "-y"},
                    report_service, MAIL_SERVER_INT_TABLE, test_int_table, MAIL_SERVER_END),
                ::testing::ExitedWithCode(0),
                "name=front foo=\\[\\] bar=\\[a=b\\] use=7 idle=9 limit=12 args=<x><-y>");
    // The 12 from the run above was set in its own child and is gone here, so 5 is the table's
    // default. The newline right after "args=" proves that the argument list is empty.
    EXPECT_EXIT(run({"-S"}, report_service, MAIL_SERVER_INT_TABLE, test_int_table, MAIL_SERVER_END),
                ::testing::ExitedWithCode(0), "use=100 idle=100 limit=5 args=\n");
}

TEST_F(SingleServerTest, HooksRunInOrderAndUnknownTypesPanic) {
    // The pattern joins the three outputs directly, so anything printed between the hooks and the
    // service would fail it as well.
    EXPECT_EXIT(run({"-S"}, report_service, MAIL_SERVER_PRE_INIT, pre_hook, MAIL_SERVER_POST_INIT,
                    post_hook, MAIL_SERVER_END),
                ::testing::ExitedWithCode(0), "pre-init\npost-init\nname=svc");
    EXPECT_EXIT(run({"-S"}, report_service, 99, MAIL_SERVER_END),
                ::testing::KilledBySignal(SIGABRT),
                "single_server_main: unknown argument type: 99");
}

// Reads one status record, waiting at most 5 seconds.
bool read_status(int fd, MASTER_STATUS* stat) {
    struct pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, 5000) != 1) return false;
    // End of file or a partial record counts as failure, so stat holds a complete record whenever
    // the result is true.
    return read(fd, stat, sizeof(*stat)) == static_cast<ssize_t>(sizeof(*stat));
}

int listen_loopback(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the kernel picks a free one and getsockname reports which.
    // Tests running side by side do not collide.
    bind(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin));
    listen(fd, 10);
    socklen_t len = sizeof(sin);
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&sin), &len);
    *port = ntohs(sin.sin_port);
    return fd;
}

std::string fetch(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)) == 0) {
        char buf[100];
        struct pollfd pfd = {fd, POLLIN, 0};
        ssize_t n;
        // Ends at end of file, at a read error or after 5 seconds of silence. A failed connect
        // skips the loop and gives an empty string.
        while (poll(&pfd, 1, 5000) == 1 && (n = read(fd, buf, sizeof(buf))) > 0)
            got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return got;
}

// A service process as the master starts it: flow pipe at 3 and 4, status
// pipe at 5, three listening sockets at 6, 7 and 8.
class ServiceProcess {
  public:
    explicit ServiceProcess(std::vector<std::string> args) {
        int flow[2];
        pipe(flow);
        socketpair(AF_UNIX, SOCK_STREAM, 0, status_);
        int listeners[3];
        // The sockets listen before the fork, so a test may connect at once; the connection waits
        // in the backlog until the child accepts it.
        for (int n = 0; n < 3; n++) listeners[n] = listen_loopback(&ports[n]);
        pid = fork();
        if (pid == 0) {
            // The order is the layout: entry n ends up at descriptor 3 + n.
            int fds[] = {flow[0], flow[1], status_[1], listeners[0], listeners[1], listeners[2]};
            // The pipe ends may already sit between 3 and 8. Placing one directly could close
            // another that has yet to be moved, so all six are first copied to numbers from 20 up.
            int moved[6];
            // Out of the way first, then into place.
            for (int n = 0; n < 6; n++) moved[n] = fcntl(fds[n], F_DUPFD, 20);
            for (int n = 0; n < 6; n++) {
                dup2(moved[n], 3 + n);
                close(moved[n]);
            }
            int null_fd = open("/dev/null", O_RDONLY);
            dup2(null_fd, 0);
            // Never returns, which keeps the child out of the parent's code below.
            run(args, hello_service, MAIL_SERVER_END);
        }
        // The child has copies of its own; the parent needs only its end of the status channel.
        close(flow[0]);
        close(flow[1]);
        close(status_[1]);
        for (int fd : listeners) close(fd);
    }
    ~ServiceProcess() {
        // A reaped process has pid -1, and kill with -1 would signal every process the user may
        // reach. The test also skips a fork that failed.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (status_[0] >= 0) close(status_[0]);
    }
    int status_fd() const { return status_[0]; }
    void close_status() {
        close(status_[0]);
        // Tells the destructor that the descriptor is already closed, since its number may be in
        // use again by then.
        status_[0] = -1;
    }
    // Wait status of the process, or -1 when it is still running after 5s.
    int wait_exit() {
        int status;
        // 250 rounds of 20 milliseconds make the 5 seconds.
        for (int n = 0; n < 250; n++) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                // The number may be reused once the process is reaped, so the destructor must not
                // signal it. After a timeout pid stays set and the destructor kills the process.
                pid = -1;
                return status;
            }
            usleep(20000);
        }
        return -1;
    }
    int pid = -1;
    int ports[3];

  private:
    int status_[2];
};

TEST_F(SingleServerTest, ReportsBusyAndAvailableOnEverySocketUntilMaxUse) {
    ServiceProcess proc({"-l", "-s", "3", "-m", "3"});
    for (int n = 0; n < 3; n++) {
        SCOPED_TRACE(n);
        // Each round uses another listening socket, so one process has to serve all three. It
        // reports taken and then available for every connection, in that order.
        EXPECT_EQ(fetch(proc.ports[n]), "hello\n");
        MASTER_STATUS stat;
        ASSERT_TRUE(read_status(proc.status_fd(), &stat));
        EXPECT_EQ(stat.pid, proc.pid);
        EXPECT_EQ(stat.avail, MASTER_STAT_TAKEN);
        ASSERT_TRUE(read_status(proc.status_fd(), &stat));
        EXPECT_EQ(stat.pid, proc.pid);
        EXPECT_EQ(stat.avail, MASTER_STAT_AVAIL);
    }
    // The third connection uses up -m 3 and the process leaves by itself. A timeout yields -1,
    // which WIFEXITED rejects too.
    int status = proc.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(SingleServerTest, IdleProcessExitsWhenTheMasterCloses) {
    ServiceProcess proc({"-l", "-s", "3"});
    // Shows that the service is up and has finished its start before the master goes away. One
    // connection is far below the default max_use of 100, so the closed channel is what ends the
    // process.
    EXPECT_EQ(fetch(proc.ports[1]), "hello\n");
    proc.close_status();
    int status = proc.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(SingleServerTest, AcceptLockFileIsCreated) {
    ServiceProcess proc({"-n", "locked", "-s", "3", "-m", "1"});
    EXPECT_EQ(fetch(proc.ports[2]), "hello\n");
    int status = proc.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The file is named after the transport, inet when no -t is given, and the -n name. It lies in
    // the fixture's directory because process_id_directory points there.
    EXPECT_EQ(access((dir_ + "/inet.locked").c_str(), F_OK), 0);
}

TEST(MailFlowTest, TokensGoRoundThePipe) {
    // The tokens are counted exactly: 3000 go in, 2999 come out, 1 is left, and asking for 2 must
    // then fail. The pipe is set non-blocking so that a shortage is reported instead of waited
    // for, and each failing step has an exit code of its own.
    EXPECT_EXIT(
        {
            int flow[2];
            if (pipe(flow) < 0 || dup2(flow[0], MASTER_FLOW_READ) < 0 ||
                dup2(flow[1], MASTER_FLOW_WRITE) < 0)
                _exit(2);
            fcntl(MASTER_FLOW_READ, F_SETFL, O_NONBLOCK);
            if (mail_flow_put(3000) != 3000 || mail_flow_count() != 3000) _exit(3);
            if (mail_flow_get(2999) != 2999 || mail_flow_count() != 1) _exit(4);
            if (mail_flow_get(2) != -1)  // only one left
                _exit(5);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // The length is checked before the pipe is touched, so these two calls need no pipe set up.
    EXPECT_EXIT(mail_flow_get(0), ::testing::KilledBySignal(SIGABRT),
                "mail_flow_get: bad length 0");
    EXPECT_EXIT(mail_flow_put(-1), ::testing::KilledBySignal(SIGABRT),
                "mail_flow_put: bad length -1");
}

}  // namespace
}  // namespace vorn
