// vornctl and the master's status socket, through the real master.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/shell_run.h"
#include "master_helper.h"

namespace vorn_e2e {
namespace {

using std::to_string;
using vorn_test::run_shell;
using vorn_test::ShellRun;

// Runs the built vornctl binary and raw status socket requests against a real master, then
// compares output, exit status and log text with exact expectations. A fixture test writes its
// configuration into inst, starts the master, and drives it with client sessions or vornctl
// commands. State is read back as JSON through a small Python program, as OpenMetrics text through
// a strict parser, or as the printed table. Counts that depend on service processes reporting to
// the master are polled, because those reports arrive after the client has its greeting. The check
// and usage tests at the end start no master and so run without root.
const std::string vornctl = std::string(VORN_BIN_DIR) + "/vornctl";
// Debian's interpreter: the first python3 on PATH may be another build.
const std::string python = "/usr/bin/python3";

// Runs vornctl with "-c dir" and args; stdout and stderr together.
ShellRun ctl(const Installation& inst, const std::string& args) {
    return run_shell(vornctl + " -c " + inst.dir + " " + args + " 2>&1");
}

// Runs a Python program on vornctl's JSON; its printed result.
std::string json_query(const Installation& inst, const std::string& program) {
    // The script sits in the installation directory, so each call overwrites the previous one;
    // calls on the same Installation must not overlap.
    std::string script = inst.dir + "/query.py";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Python opens it.
    std::ofstream(script) << "import json, sys\nd = json.load(sys.stdin)\n" << program << "\n";
    // The redirection covers the Python side of the pipe. If vornctl prints no JSON, json.load
    // raises and its traceback becomes the result, so a comparison with the expected text fails
    // and shows the reason.
    ShellRun r = run_shell(vornctl + " -c " + inst.dir + " status --json | " + python + " " +
                           script + " 2>&1");
    return r.out;
}

// One request on the status socket; the whole answer.
std::string ask(const Installation& inst, const std::string& request) {
    int fd = connect_unix(inst.dir + "/status/master.sock");
    // This text matches no expected answer, so a failed connection appears in the caller's
    // comparison.
    if (fd < 0) return "<no connection>";
    send_all(fd, request);
    // The stop text is one that no answer contains, so reading goes on until the master closes the
    // connection or the limit runs out. Stopping at a newline could cut an answer short.
    std::string got = read_until(fd, "\x01never", 5000);
    close(fd);
    return got;
}

// A strict reader of the OpenMetrics text format, for what the master
// writes: metadata lines, samples of the family declared last (counters end
// in _total), label sets with escapes, numeric values, "# EOF" at the end.
// Returns "" when the text is valid, else the first problem; *samples gets
// "name{labels}" -> value.
std::string check_openmetrics(const std::string& text, std::map<std::string, double>* samples) {
    // The patterns are static because compiling a std::regex is slow and the checker runs inside
    // polling loops.
    static const std::regex type_re("# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (gauge|counter|unknown)");
    static const std::regex help_re("# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .*");
    // Group 1 is the name, group 2 the label part with its braces, group 3 the labels alone and
    // group 4 the value. The whole line must match, so NaN, infinities and trailing timestamps are
    // rejected. Inside a label value a backslash must be followed by a backslash, a quote or n.
    static const std::regex sample_re(
        "([a-zA-Z_:][a-zA-Z0-9_:]*)(\\{((?:[a-zA-Z_][a-zA-Z0-9_]*=\"(?:[^\"\\\\\\n]|\\\\[\\\\\"n])*"
        "\""
        ",?)*)\\})? (-?[0-9]+(?:\\.[0-9]+)?(?:[eE][-+]?[0-9]+)?)");
    // The size test comes first: for a shorter text the unsigned subtraction would wrap around and
    // compare would throw.
    if (text.size() < 6 || text.compare(text.size() - 6, 6, "# EOF\n") != 0)
        return "does not end with # EOF";
    // The end marker is cut off before the loop, so a second "# EOF" in the middle of the text
    // reaches the last branch and is reported.
    std::istringstream in(text.substr(0, text.size() - 6));
    // Both family and type start empty, so a HELP line or a sample before the first TYPE line
    // fails the family comparison.
    std::string line, family, type;
    std::set<std::string> seen;
    int lineno = 0;
    while (std::getline(in, line)) {
        lineno++;
        std::smatch m;
        std::string where = "line " + to_string(lineno) + ": " + line;
        if (std::regex_match(line, m, type_re)) {
            // The set remembers families across the whole text, so returning to an earlier family
            // after another one is an error even if the lines are otherwise well formed.
            if (!seen.insert(m[1]).second) return where + ": family declared twice";
            family = m[1];
            type = m[2];
        } else if (std::regex_match(line, m, help_re)) {
            if (m[1] != family) return where + ": HELP of another family";
        } else if (std::regex_match(line, m, sample_re)) {
            // For example, a counter family declared as vorn_master_reloads must have samples
            // named vorn_master_reloads_total, while a gauge's samples carry the bare family name.
            std::string want = type == "counter" ? family + "_total" : family;
            if (m[1] != want) return where + ": sample outside its family";
            // An unmatched group 3 yields an empty string, so a sample without labels is stored as
            // "name{}". Labels stay in their printed order, and lookups must spell them in that
            // order.
            std::string key = m[1].str() + "{" + m[3].str() + "}";
            // The map is not cleared here. A caller that checks a second text with the same map
            // must empty it first, or each sample counts as repeated.
            if (samples->count(key)) return where + ": sample repeated";
            (*samples)[key] = std::stod(m[4]);
        } else {
            return where + ": not OpenMetrics";
        }
    }
    return "";
}

// GoogleTest builds a new fixture object for each test, so inst, with its directory and master, is
// not shared between tests.
class VornctlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the bodies can rely on being
        // root, for instance for chown and setuid.
        if (!is_root()) GTEST_SKIP() << "the master needs root to switch to the mail owner";
    }
    static std::string echod_line(int port, int max_proc) {
        return "127.0.0.1:" + to_string(port) + " inet n - n - " + to_string(max_proc) + " echod\n";
    }
    // Waits for the greeting because the kernel completes a connection before any process accepts
    // it; the "ready" line shows that a service process has taken the client. The caller owns the
    // descriptor, and on -1 nothing is left open.
    static int open_session(int port) {
        int fd = connect_tcp(port);
        if (fd < 0) return -1;
        if (read_until(fd, "\r\n", 5000).find("ready\r\n") == std::string::npos) {
            close(fd);
            return -1;
        }
        return fd;
    }
    // Reading the farewell before closing confirms that the service handled QUIT, rather than just
    // losing its client.
    static void quit_session(int fd) {
        send_all(fd, "QUIT\r\n");
        read_until(fd, "+OK bye\r\n", 5000);
        close(fd);
    }
    Installation inst;
};

TEST_F(VornctlTest, StatusCountsHeldConnections) {
    int port = free_port();
    // No client contacts proxymap, so it stands for a configured service without processes. Its
    // "-" in the limit column is expected to show as 100.
    inst.set_master_conf(echod_line(port, 4) + "proxymap unix - - n - - proxymap\n");
    ASSERT_TRUE(inst.start()) << inst.log();

    int a = open_session(port);
    int b = open_session(port);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // Services are looked up by command and processes are sorted, so the result does not depend on
    // the order in which the master lists them.
    const std::string echod_state =
        "s = {x['command']: x for x in d['services']}['echod']\n"
        "print(s['transport'], s['endpoint'], s['process_limit'], s['processes'],"
        " s['available'], s['started'], s['connections'],"
        " sorted((p['state'], p['connections']) for p in s['process_list']))";
    // Both processes are busy once each has reported taking its client.
    std::string busy =
        "inet 127.0.0.1:" + to_string(port) + " 4 2 0 2 2 [('busy', 1), ('busy', 1)]\n";
    // The second query runs when the wait fails and shows the state at that moment.
    EXPECT_TRUE(wait_until([&] { return json_query(inst, echod_state) == busy; }, 5000))
        << json_query(inst, echod_state);
    EXPECT_EQ(json_query(inst,
                         "s = {x['command']: x for x in d['services']}['proxymap']\n"
                         "print(s['name'], s['transport'], s['process_limit'], s['processes'],"
                         " s['throttled'], d['master']['generation'])"),
              "private/proxymap unix 100 0 False 0\n");

    quit_session(a);
    quit_session(b);
    // Compared with the busy state only availability changes, from 0 to 2. The processes stay
    // alive for further clients, so processes and started remain 2, and connections is a running
    // total that does not fall when clients leave.
    std::string idle =
        "inet 127.0.0.1:" + to_string(port) + " 4 2 2 2 2 [('available', 1), ('available', 1)]\n";
    EXPECT_TRUE(wait_until([&] { return json_query(inst, echod_state) == idle; }, 5000))
        << json_query(inst, echod_state);

    // The table names every service with its command and counts.
    ShellRun table = ctl(inst, "status");
    EXPECT_EQ(table.exit_status(), 0) << table.out;
    // The leading newline ties the match to the start of a row, and the escaped dots match
    // literally. The counts repeat the idle state just reached, so this check must follow that
    // wait.
    EXPECT_TRUE(
        std::regex_search(table.out, std::regex("\n127\\.0\\.0\\.1:" + to_string(port) +
                                                " +inet +echod +2 +4 +2 +running +2 +0 +0 +2\n")))
        << table.out;
    EXPECT_TRUE(
        std::regex_search(table.out, std::regex("\nprivate/proxymap +unix +proxymap +0 +100 +0 ")))
        << table.out;
    // Two of the six lines are the service rows; the exact count catches an extra or a lost line
    // that the row patterns would not notice.
    EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'), 6) << table.out;
}

TEST_F(VornctlTest, CrashingServiceShowsThrottledWithAbnormalExits) {
    int port = free_port();
    // The script exits with status 3 before serving anyone, which the master has to count as an
    // abnormal exit.
    inst.write_file("bin/broken", "#!/bin/sh\nexit 3\n");
    chmod((inst.bin + "/broken").c_str(), 0755);
    // A minute outlasts the checks below, so the service is still throttled when they run and no
    // second start changes the counts of 1.
    inst.set_main_conf("service_throttle_time = 60s\n");
    inst.set_master_conf("127.0.0.1:" + to_string(port) + " inet n - n - 4 broken\n");
    ASSERT_TRUE(inst.start()) << inst.log();

    // The connection is what makes the master start the program. It gets no answer, so the plain
    // connect is used here instead of open_session, which would wait for a greeting.
    int fd = connect_tcp(port);
    ASSERT_GE(fd, 0);
    // The window allows for the time between the master's start and the crash. With a start at
    // 1000 and a crash at 1002, throttling ends at 1062, a difference of 62, which lies between 50
    // and 70.
    const std::string state =
        "s = d['services'][0]\n"
        "print(s['throttled'], s['started'], s['reaped'], s['abnormal_exits'],"
        " s['processes'], 50 <= s['throttled_until'] - d['master']['start_time'] <= 70)";
    EXPECT_TRUE(wait_until([&] { return json_query(inst, state) == "True 1 1 1 0 True\n"; }, 10000))
        << json_query(inst, state) << inst.log();
    close(fd);
    EXPECT_EQ(
        inst.count_in_log("service 127.0.0.1:" + to_string(port) + ": throttled for 60 seconds"), 1)
        << inst.log();
    std::map<std::string, double> samples;
    ASSERT_EQ(check_openmetrics(ask(inst, "metrics\n"), &samples), "");
    // The labels are spelled exactly as the master prints them, because samples are found by their
    // full text. A missing sample would read as 0 from the map and fail against the expected 1.
    std::string labels =
        "{service=\"127.0.0.1:" + to_string(port) + "\",transport=\"inet\",command=\"broken\"}";
    EXPECT_EQ(samples["vorn_service_throttled" + labels], 1);
    EXPECT_EQ(samples["vorn_service_abnormal_exits_total" + labels], 1);
}

TEST_F(VornctlTest, ReloadIsVisibleAndRemovedServiceDisappears) {
    int kept = free_port();
    int removed = free_port();
    inst.set_master_conf(echod_line(kept, 4) + echod_line(removed, 2));
    ASSERT_TRUE(inst.start()) << inst.log();
    const std::string names =
        "print(d['master']['generation'], d['master']['last_reload'] is not None,"
        " sorted(s['name'] for s in d['services']))";
    // The names carry quotes to match Python's list output. A quote sorts before the digits, so
    // std::min and std::max agree with sorted() even when one port is a prefix of the other, as
    // with 1000 and 10000.
    std::string k = "'127.0.0.1:" + to_string(kept) + "'";
    std::string r = "'127.0.0.1:" + to_string(removed) + "'";
    EXPECT_EQ(json_query(inst, names),
              "0 False [" + std::min(k, r) + ", " + std::max(k, r) + "]\n");

    // The configuration has not changed, yet the generation still advances from 0 to 1: it counts
    // reloads, not differences.
    ShellRun same = ctl(inst, "reload");
    EXPECT_EQ(same.exit_status(), 0) << same.out;
    EXPECT_EQ(same.out, "master pid " + to_string(inst.master_pid) + " reloaded: generation 1\n");

    inst.set_master_conf(echod_line(kept, 4));
    ShellRun less = ctl(inst, "reload");
    EXPECT_EQ(less.exit_status(), 0) << less.out;
    // No polling is needed: once vornctl reload has returned, the new generation and service list
    // must already be visible.
    EXPECT_EQ(json_query(inst, names), "2 True [" + k + "]\n");
    EXPECT_EQ(inst.count_in_log("reload 2: 1 services; added: none; removed: inet:127.0.0.1:" +
                                to_string(removed)),
              1)
        << inst.log();
    // A negative result means that nothing listens on the removed port any longer, so the master
    // has closed the listener as well as dropping the table entry.
    EXPECT_LT(connect_tcp(removed), 0);

    // A broken file is refused before the master sees it.
    inst.set_master_conf(echod_line(kept, 4) + "bad inet - - n - - echod\n");
    ShellRun broken = ctl(inst, "reload");
    EXPECT_EQ(broken.exit_status(), 1) << broken.out;
    EXPECT_NE(broken.out.find("master.conf: line 2: inet service cannot be private"),
              std::string::npos)
        << broken.out;
    // The process check rules out a master that died on the bad file, and the generation, still 2,
    // shows that no reload took place.
    EXPECT_TRUE(process_alive(inst.master_pid));
    EXPECT_EQ(json_query(inst, "print(d['master']['generation'])"), "2\n");
}

TEST_F(VornctlTest, MetricsAreValidOpenMetricsAndMatchTheState) {
    int port = free_port();
    inst.set_master_conf(echod_line(port, 3));
    ASSERT_TRUE(inst.start()) << inst.log();
    int fd = open_session(port);
    ASSERT_GE(fd, 0);
    std::string labels =
        "{service=\"127.0.0.1:" + to_string(port) + "\",transport=\"inet\",command=\"echod\"}";
    std::map<std::string, double> samples;
    EXPECT_TRUE(wait_until(
        [&] {
            // Each attempt starts from an empty map, since leftover samples would be reported as
            // repeated. After success the map holds that last answer, and the checks below all
            // read this one snapshot.
            samples.clear();
            ShellRun r = ctl(inst, "status --metrics");
            return check_openmetrics(r.out, &samples).empty() &&
                   samples["vorn_service_connections_total" + labels] == 1;
        },
        5000));
    // The session in fd is still held, so the single process is busy and none is available.
    // Closing fd earlier would change these values.
    EXPECT_EQ(samples["vorn_service_process_limit" + labels], 3);
    EXPECT_EQ(samples["vorn_service_processes" + labels], 1);
    EXPECT_EQ(samples["vorn_service_processes_available" + labels], 0);
    EXPECT_EQ(samples["vorn_service_processes_started_total" + labels], 1);
    EXPECT_EQ(samples["vorn_master_reloads_total{}"], 0);
    int pid = inst.children().at(0);
    // Process samples add a pid to the service labels: the closing brace is dropped, then the pid
    // label and a new brace are appended.
    std::string plabels = labels.substr(0, labels.size() - 1) + ",pid=\"" + to_string(pid) + "\"}";
    EXPECT_EQ(samples["vorn_process_busy" + plabels], 1);
    EXPECT_EQ(samples["vorn_process_connections_total" + plabels], 1);

    // The exporter serves the same text over HTTP on loopback.
    int http = free_port();
    int exporter = fork();
    // The child becomes the exporter. If execl fails, _exit ends it at once, without the test
    // program's exit handlers or the destructor of inst, which belong to the parent.
    if (exporter == 0) {
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        execl(vornctl.c_str(), "vornctl", "-c", inst.dir.c_str(), "exporter", "-l",
              ("127.0.0.1:" + to_string(http)).c_str(), (char*)nullptr);
        _exit(127);
    }
    std::string reply;
    // The exporter needs a moment to start listening, so a refused connection means another
    // attempt. Once connected, the reply is taken as it is and judged below.
    EXPECT_TRUE(wait_until(
        [&] {
            int c = connect_tcp(http);
            if (c < 0) return false;
            send_all(c, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            reply = read_until(c, "# EOF\n", 5000);
            close(c);
            return true;
        },
        5000));
    // The exporter is stopped and reaped before the first ASSERT on its reply, because a failed
    // ASSERT leaves the test at once and would leave the process running.
    kill(exporter, SIGTERM);
    waitpid(exporter, nullptr, 0);
    size_t body = reply.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << reply;
    // The 17 characters are the whole status line with its line end. The request asks with
    // HTTP/1.1 and the exporter answers as HTTP/1.0.
    EXPECT_EQ(reply.compare(0, 17, "HTTP/1.0 200 OK\r\n"), 0) << reply;
    EXPECT_NE(reply.find("\r\nContent-Type: application/openmetrics-text; version=1.0.0; "
                         "charset=utf-8\r\n"),
              std::string::npos);
    // A separate map is needed, as the samples from the first check would make these count as
    // repeated.
    std::map<std::string, double> served;
    EXPECT_EQ(check_openmetrics(reply.substr(body + 4), &served), "");
    EXPECT_EQ(served["vorn_service_processes" + labels], 1);
    quit_session(fd);
}

TEST_F(VornctlTest, ExporterListensOnLoopbackOnly) {
    // Four kinds of refusal: the wildcard address, a non-loopback address, a host name even though
    // it means loopback, and a loopback address without a port.
    for (const char* address : {"0.0.0.0:9", "192.168.1.1:9", "localhost:9", "127.0.0.1"}) {
        ShellRun r = run_shell(vornctl + " -c " + inst.dir + " exporter -l " + address + " 2>&1");
        EXPECT_EQ(r.exit_status(), 1) << address << ": " << r.out;
        EXPECT_EQ(r.out.compare(0, 18, "vornctl: exporter:"), 0) << address << ": " << r.out;
    }
}

TEST_F(VornctlTest, StatusSocketIsPrivateToTheMastersUser) {
    int port = free_port();
    inst.set_master_conf(echod_line(port, 1));
    ASSERT_TRUE(inst.start()) << inst.log();
    std::string sock = inst.dir + "/status/master.sock";
    struct stat st;
    ASSERT_EQ(stat((inst.dir + "/status").c_str(), &st), 0);
    // The mask drops the file type bits but keeps the set-id and sticky bits, so any such extra
    // bit fails the comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(stat(sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // Another user cannot reach the socket; and when the directory is
    // opened up by hand, the master still refuses that user's connection.
    auto as_nobody = [&] {
        int fds[2];
        if (pipe(fds) < 0) return std::string("pipe");
        int pid = fork();
        if (pid == 0) {
            close(fds[0]);
            // The group goes first, since setgid is no longer permitted once root is given up. An
            // early exit leaves the pipe empty, and an empty result matches neither expectation
            // below.
            if (setgid(nobody->pw_gid) < 0 || setuid(nobody->pw_uid) < 0) _exit(2);
            int fd = connect_unix(sock);
            std::string got;
            if (fd < 0) {
                got = std::string("connect: ") + strerror(errno);
            } else {
                // The master may have closed already: no SIGPIPE.
                (void)send(fd, "json\n", 5, MSG_NOSIGNAL);
                got = "answer: " + read_until(fd, "\x01", 5000);
            }
            write(fds[1], got.data(), got.size());
            _exit(0);
        }
        // The parent must drop its copy of the write end, or the read below would not see the end
        // of input when the child exits.
        close(fds[1]);
        std::string got = read_until(fds[0], "\x01", 10000);
        close(fds[0]);
        waitpid(pid, nullptr, 0);
        return got;
    };
    EXPECT_EQ(as_nobody(), "connect: Permission denied");
    // Both modes have to be opened: connecting needs search permission on the directory and write
    // permission on the socket. The refusal that remains is then the master's own.
    chmod((inst.dir + "/status").c_str(), 0755);
    chmod(sock.c_str(), 0666);
    EXPECT_EQ(as_nobody(), "answer: ");
    // The count is exactly 1 because the first attempt failed in the kernel and did not reach the
    // master.
    EXPECT_EQ(
        inst.count_in_log("status socket: refused a client of uid " + to_string(nobody->pw_uid)), 1)
        << inst.log();
    // The owner is still served.
    EXPECT_EQ(ask(inst, "json\n").compare(0, 11, "{\"master\":{"), 0);
}

// A status directory that someone else owns is not used; the master runs on
// without the socket, and vornctl says so instead of "no master".
TEST_F(VornctlTest, ForeignStatusDirectoryLeavesTheMasterWithoutSocket) {
    int port = free_port();
    std::string status = inst.dir + "/status";
    // The directory has to exist with its foreign owner before the master starts, so that the
    // master finds it in place.
    ASSERT_EQ(mkdir(status.c_str(), 0700), 0);
    ASSERT_EQ(chown(status.c_str(), 1, 1), 0);
    inst.set_master_conf(echod_line(port, 1));
    ASSERT_TRUE(inst.start()) << inst.log();
    EXPECT_EQ(inst.count_in_log("status directory " + status +
                                ": not a directory owned by uid 0 -- no status endpoint"),
              1)
        << inst.log();
    // An ordinary session proves that the services work without the status endpoint.
    int fd = open_session(port);
    EXPECT_GE(fd, 0);
    if (fd >= 0) quit_session(fd);
    ShellRun r = ctl(inst, "status");
    EXPECT_EQ(r.exit_status(), 1);
    EXPECT_EQ(r.out, "vornctl: the master (pid " + to_string(inst.master_pid) + " in " + inst.dir +
                         "/master.pid) offers no status socket: " + status +
                         "/master.sock: No such file or directory (see the master's log)\n");
}

TEST_F(VornctlTest, IdleStatusClientsNeverStallTheMaster) {
    int port = free_port();
    // The short limit lets the silent client be dropped well within the waiting time at the end of
    // the test.
    inst.set_main_conf("master_status_timeout = 1s\n");
    inst.set_master_conf(echod_line(port, 2));
    ASSERT_TRUE(inst.start()) << inst.log();
    std::string sock = inst.dir + "/status/master.sock";
    // One client says nothing; one asks and never reads; one sends an
    // endless line.
    int silent = connect_unix(sock);
    int deaf = connect_unix(sock);
    int chatty = connect_unix(sock);
    ASSERT_GE(silent, 0);
    ASSERT_GE(deaf, 0);
    ASSERT_GE(chatty, 0);
    ASSERT_TRUE(send_all(deaf, "json\n"));
    // The text has no newline, so the refusal expected below must come from its length and not
    // from a finished line.
    ASSERT_TRUE(send_all(chatty, std::string(100, 'x')));

    // Meanwhile the master answers others and starts service processes.
    EXPECT_EQ(ask(inst, "json\n").compare(0, 11, "{\"master\":{"), 0);
    EXPECT_EQ(ask(inst, "nonsense\n"), "error: unknown request\n");
    int fd = open_session(port);
    EXPECT_GE(fd, 0);
    if (fd >= 0) quit_session(fd);
    ShellRun status = ctl(inst, "status");
    EXPECT_EQ(status.exit_status(), 0) << status.out;

    // The over-long line is refused; the silent client is dropped after the
    // time limit.
    EXPECT_EQ(read_until(chatty, "\n", 5000), "error: unknown request\n");
    // An empty result alone could also mean that the wait ran out, so the recv below settles it: 0
    // is the end of the stream, while a connection still open without data gives -1.
    EXPECT_EQ(read_until(silent, "\x01never", 10000), "");
    char byte;
    EXPECT_EQ(recv(silent, &byte, 1, MSG_DONTWAIT), 0);  // closed, not just quiet
    close(silent);
    close(deaf);
    close(chatty);
    EXPECT_TRUE(process_alive(inst.master_pid));
}

TEST_F(VornctlTest, StopEndsTheMasterAndNoMasterIsAClearError) {
    int port = free_port();
    inst.set_master_conf(echod_line(port, 2));
    // Before the start each command that needs a master has to fail in the same way, with status 1
    // and not the usage status 2.
    for (const char* command : {"status", "reload", "stop"}) {
        ShellRun r = ctl(inst, command);
        EXPECT_EQ(r.exit_status(), 1) << command;
        EXPECT_EQ(r.out.compare(0, 30, "vornctl: no master is running "), 0) << command << r.out;
    }
    ASSERT_TRUE(inst.start()) << inst.log();
    int pid = inst.master_pid;
    ShellRun stop = ctl(inst, "stop");
    EXPECT_EQ(stop.exit_status(), 0) << stop.out;
    EXPECT_EQ(stop.out, "master pid " + to_string(pid) + " stopped\n");
    // Waits for the master to end, which also reaps it; vornctl is not its parent and cannot do
    // that.
    EXPECT_NE(inst.wait_master(5000), -1);
    // Clears the pid so that the Installation no longer refers to a process that is gone.
    inst.master_pid = -1;
    ShellRun after = ctl(inst, "status");
    EXPECT_EQ(after.exit_status(), 1);
    EXPECT_NE(after.out.find("no master is running"), std::string::npos) << after.out;
}

// check needs no master and no root.
TEST(VornctlCheck, EveryErrorWithFileAndLine) {
    struct Case {
        const char* what;
        std::string main_extra;
        std::string master;
        std::vector<std::string> errors;  // "file: line N: text", in order
    };
    const std::string ok = "127.0.0.1:10 inet n - n - - echod\n";
    const std::vector<Case> cases = {
        {"good", "", ok, {}},
        {"main syntax and values",
         "junk\nmax_use = lots\n# comment\ndefault_process_limit = 0\n",
         ok,
         {"main.conf: line 12: missing '=' after attribute name: \"junk\"",
          "main.conf: line 13: bad numerical configuration: max_use = lots",
          "main.conf: line 15: invalid default_process_limit parameter value 0 < 1"}},
        {"master entries",
         "",
         "x inet - - n - - echod\n" + ok + "y unix - - n - -1 echod\n# c\nz unix\n",
         {"master.conf: line 1: inet service cannot be private",
          "master.conf: line 3: field \"max_proc\": bad value: \"-1\"",
          "master.conf: line 5: missing \"private\" field"}},
        // Reported at the entry's first line, not where the reader stopped.
        {"continued entry",
         "",
         "# head\na unix - - n\n    - -1 echod\n# tail\n# more\n" + ok,
         {"master.conf: line 2: field \"max_proc\": bad value: \"-1\""}},
        {"missing program",
         "",
         ok + "127.0.0.1:11 inet n - n - - nosuchd\n",
         {"master.conf: line 2: command BIN/nosuchd: No such file or directory"}},
        {"both files",
         "service_throttle_time = 1fortnight\n",
         "w unix\n",
         {"main.conf: line 12: parameter service_throttle_time: bad time unit: 1fortnight",
          "master.conf: line 1: missing \"private\" field"}},
    };
    for (const Case& c : cases) {
        Installation inst;
        inst.set_main_conf(c.main_extra);
        inst.set_master_conf(c.master);
        ShellRun r = run_shell(vornctl + " -c " + inst.dir + " check 2>&1");
        std::string want;
        // Each error is copied because the placeholder is replaced in it. Replacing 3 characters
        // at the position of "BIN/" keeps the slash.
        for (std::string e : c.errors) {
            size_t bin = e.find("BIN/");
            if (bin != std::string::npos) e.replace(bin, 3, inst.bin);
            want += "vornctl: " + inst.dir + "/" + e + "\n";
        }
        if (c.errors.empty())
            want = "vornctl: configuration in " + inst.dir + " is ok\n";
        else
            want += "vornctl: configuration in " + inst.dir + " has " + to_string(c.errors.size()) +
                    " error" + (c.errors.size() > 1 ? "s" : "") + "\n";
        // The whole output is compared, so an additional error, a missing one or a different order
        // fails.
        EXPECT_EQ(r.out, want) << c.what;
        EXPECT_EQ(r.exit_status(), c.errors.empty() ? 0 : 1) << c.what;
    }
}

TEST(VornctlUsage, HelpOnEveryCommand) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"--help", "usage: vornctl [-c config_dir] [-n master_name] command"},
        {"status --help", "usage: vornctl [-c config_dir] status [--json|--metrics]\n"},
        {"reload --help", "usage: vornctl [-c config_dir] reload [-w seconds]\n"},
        {"stop --help", "usage: vornctl [-c config_dir] stop [-w seconds]\n"},
        {"check --help", "usage: vornctl [-c config_dir] check\n"},
        {"exporter --help", "usage: vornctl [-c config_dir] exporter [-l address:port]\n"},
    };
    for (const auto& c : cases) {
        // The configuration directory does not exist, so help must be printed without reading any
        // configuration.
        ShellRun r = run_shell(vornctl + " -c /nonexistent " + c.first + " 2>&1");
        EXPECT_EQ(r.exit_status(), 0) << c.first;
        EXPECT_EQ(r.out.compare(0, c.second.size(), c.second), 0) << c.first << ": " << r.out;
    }
    // No command, an unknown command, an unknown command option and an unknown global option are
    // usage errors with status 2, distinct from the 1 of a command that fails at work.
    for (const char* bad : {"", "frobnicate", "status --yaml", "-x status"}) {
        ShellRun r = run_shell(vornctl + " " + bad + " 2>&1");
        EXPECT_EQ(r.exit_status(), 2) << bad;
        EXPECT_NE(r.out.find("usage: vornctl"), std::string::npos) << bad << ": " << r.out;
    }
}

}  // namespace
}  // namespace vorn_e2e
