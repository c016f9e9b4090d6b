// xpsd through the real master: built-in commands, the service's own
// commands, the error replies and their limits, the access restrictions,
// the xps client program, and the wire format checked by a script that does
// not use our code.

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/shell_run.h"
#include "master_helper.h"
#include "oster/version.h"

namespace vorn_e2e {
namespace {

using std::string;
using std::to_string;
using vorn::var_server_build_info;
using vorn::var_server_version;

struct Outcome {
    int status;
    string out;
};

// A command line with a time limit, stdout and stderr apart (stderr to
// err when given).
Outcome run_cmd(const string& cmd) {
    vorn_test::ShellRun run = vorn_test::run_shell("timeout 20 " + cmd);
    return {run.exit_status(), run.out};
}

string frame(const string& lead, const string& msg) { return lead + "|GB2312.A|1.0|" + msg + "|"; }

// An installation running xpsd on one loopback port, with a lookup table
// built by vornmap and the restrictions a deployment would use: any client
// of 127.0.0.0/8 may connect, XCFG is for mynetworks only, and mail
// addresses of spam.example are refused.
class XpsdTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!is_root()) GTEST_SKIP() << "the master needs root to switch to the mail owner";
        symlink((string(VORN_BIN_DIR) + "/xpsd").c_str(), (inst.bin + "/xpsd").c_str());
        inst.write_file("demo", "alpha one\nbeta two words\n");
        inst.write_file("xps_access", "xcfg permit_mynetworks reject\n");
        inst.write_file("mail_access", "spam.example REJECT\n");
        inst.write_file("xps_clients", "127.0.0.0/8 DUNNO\n0.0.0.0/0 REJECT\n");
        for (const char* t : {"demo", "xps_access", "mail_access"}) {
            Outcome r =
                run_cmd(string(VORN_BIN_DIR) + "/vornmap hash:" + inst.dir + "/" + t + " 2>&1");
            ASSERT_EQ(r.status, 0) << r.out;
        }
        port = free_port();
    }
    // mynetworks decides who may run XCFG.
    bool start(const string& mynetworks, const string& extra = "") {
        inst.set_main_conf("xpsd_client_restrictions = check_client_access cidr:" + inst.dir +
                           "/xps_clients, check_command_access hash:" + inst.dir +
                           "/xps_access, check_mail_access hash:" + inst.dir +
                           "/mail_access, permit\n"
                           "xpsd_lookup_tables = hash:" +
                           inst.dir +
                           "/demo\n"
                           "chat_hard_error_limit = 3\n"
                           "chat_timeout = 5s\n" +
                           extra);
        // main.conf keeps the last of repeated names.
        inst.write_file("main.conf", read_main_conf() + "mynetworks = " + mynetworks + "\n");
        inst.set_master_conf("127.0.0.1:" + to_string(port) + " inet n - n - 2 xpsd -n xpsd\n");
        return inst.start();
    }
    string read_main_conf() {
        Outcome r = run_cmd("cat " + inst.dir + "/main.conf");
        return r.out;
    }
    // One exchange on a new connection: sends request, reads until want.
    string exchange(const string& request, const string& want, int timeout_ms = 5000) {
        int fd = connect_tcp(port);
        if (fd < 0) return "<no connection>";
        send_all(fd, request);
        string got = read_until(fd, want, timeout_ms);
        close(fd);
        return got;
    }
    string xps(const string& args) {
        return string(VORN_BIN_DIR) + "/xps -t 5 127.0.0.1:" + to_string(port) + " " + args;
    }
    Installation inst;
    int port = 0;
};

TEST_F(XpsdTest, BuiltinCommands) {
    // One parameter value longer than a message field, so that the XCFG
    // listing has a line the server must send in pieces.
    const string long_tables = "hash:" + inst.dir + "/demo, static:" + string(1500, 'v');
    ASSERT_TRUE(start("127.0.0.0/8", "xpsd_lookup_tables = " + long_tables + "\n")) << inst.log();
    EXPECT_EQ(exchange("XCMP", "+OK"), "+OK");
    EXPECT_EQ(exchange("xcmp", "+OK"), "+OK");
    const string ver = frame("+OK", var_server_version);
    EXPECT_EQ(exchange("XVER", ver), ver);
    const string bld = frame("+OK", var_server_build_info);
    EXPECT_EQ(exchange("XBLD", bld), bld);

    // QUIT: "+OK", then the service closes the connection.
    int fd = connect_tcp(port);
    ASSERT_GE(fd, 0);
    send_all(fd, "QUIT");
    EXPECT_EQ(read_until(fd, "never", 3000), "+OK");
    close(fd);

    // Several requests on one connection, a built-in name with bytes after it.
    fd = connect_tcp(port);
    ASSERT_GE(fd, 0);
    send_all(fd, "XCMPXCMPQUIT");
    EXPECT_EQ(read_until(fd, "never", 3000), "+OK+OK+OK");
    close(fd);

    Outcome r = run_cmd(xps("XCFG"));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.rfind("+OK\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("chat_timeout"), string::npos) << r.out;
    EXPECT_NE(r.out.find("\tVALUE: " + long_tables + "\n"), string::npos) << r.out;

    // The client prints the listing whole: the messages of the raw reply,
    // joined, and nothing put between them.
    fd = connect_tcp(port);
    ASSERT_GE(fd, 0);
    send_all(fd, "XCFGQUIT");
    string raw = read_until(fd, "never", 3000);
    close(fd);
    ASSERT_GE(raw.size(), 3u);
    ASSERT_EQ(raw.substr(raw.size() - 3), "+OK");  // QUIT's answer
    raw.resize(raw.size() - 3);
    std::vector<string> fields;
    for (size_t pos = 0, bar; (bar = raw.find('|', pos)) != string::npos; pos = bar + 1)
        fields.push_back(raw.substr(pos, bar - pos));
    ASSERT_GE(fields.size(), 4u) << raw.substr(0, 200);
    ASSERT_EQ(fields[0], "+OK");
    ASSERT_EQ(fields[1], "GB2312.A");  // the messages travel as they are
    EXPECT_GT(fields.size(), 4u) << "the listing should need several messages";
    EXPECT_EQ(fields[2], to_string(fields.size() - 3) + ".0");
    string listing;
    for (size_t i = 3; i < fields.size(); ++i) listing += fields[i];
    EXPECT_EQ(r.out, "+OK\n" + listing);
}

TEST_F(XpsdTest, OwnCommandsThroughTheClientProgram) {
    ASSERT_TRUE(start("127.0.0.0/8")) << inst.log();
    const string table = "hash:" + inst.dir + "/demo";
    struct Case {
        string args;
        int status;
        string out;
    } cases[] = {
        {"XVER", 0, "+OK\n" + string(var_server_version) + "\n"},
        {"XCMP", 0, "+OK\n"},
        {"LOOKUP " + table + " beta", 0, "+OK\ntwo words\n"},
        {"lookup " + table + " gamma", 1, "-7100\ngamma: not found\n"},
        {"LOOKUP hash:/etc/passwd root", 1, "-7101\nhash:/etc/passwd: table not allowed\n"},
        {"ECHO 'a|b' '' 'x y'", 0, "+OK\na|b\n|\nx y\n"},
        {"RCPT example.org", 0, "+OK\n@example.org\n"},
        {"NOSUCH", 1, "-7004\nunknown command\n"},
        {"DISCARD", 1, "-7006\nDISCARD forgot response\n"},
    };
    for (const Case& c : cases) {
        Outcome r = run_cmd(xps(c.args));
        EXPECT_EQ(r.status, c.status) << c.args << ": " << r.out;
        EXPECT_EQ(r.out, c.out) << c.args;
    }
    Outcome down = run_cmd(string(VORN_BIN_DIR) + "/xps -t 2 127.0.0.1:" + to_string(free_port()) +
                           " XVER 2>&1");
    EXPECT_EQ(down.status, 2) << down.out;
    EXPECT_NE(down.out.find("cannot connect"), string::npos) << down.out;
}

TEST_F(XpsdTest, EchoPassesContentThrough) {
    ASSERT_TRUE(start("127.0.0.0/8")) << inst.log();
    const string want = "+OK|GB2312.B|1.5|aGk=|hello";
    EXPECT_EQ(exchange("ECHO|B|1.5|aGk=|hello", want), want);
}

TEST_F(XpsdTest, ErrorRepliesAndLimits) {
    ASSERT_TRUE(start("127.0.0.0/8")) << inst.log();
    // Each read ends when the service closes; the limit only bounds a hang
    // (a loaded machine may take seconds to start a service process).
    const int wait_ms = 15000;
    // Unknown commands are counted: after three, the fourth request gets
    // -7002 and the conversation ends.
    int fd = connect_tcp(port);
    ASSERT_GE(fd, 0);
    const string unknown = frame("-7004", "unknown command");
    send_all(fd, "NOPE|A|0|NOPE|A|0|NOPE|A|0|XCMP");
    const string want = unknown + unknown + unknown + frame("-7002", "too many errors");
    EXPECT_EQ(read_until(fd, "never", wait_ms), want);
    close(fd);

    // A silent handler is not an error: the conversation goes on.
    fd = connect_tcp(port);
    ASSERT_GE(fd, 0);
    send_all(fd, "DISCARD|A|0|DISCARD|A|0|DISCARD|A|0|DISCARD|A|0|XCMP");
    const string silent = frame("-7006", "DISCARD forgot response");
    EXPECT_EQ(read_until(fd, silent + silent + silent + silent + "+OK", wait_ms),
              silent + silent + silent + silent + "+OK");
    close(fd);

    // A malformed frame: -7003 with the reason, and the end.
    fd = connect_tcp(port);
    ASSERT_GE(fd, 0);
    send_all(fd, "LIST|X|0|XCMP");
    EXPECT_EQ(read_until(fd, "never", wait_ms), frame("-7003", "Not supported encoding for 'X'"));
    close(fd);
    fd = connect_tcp(port);
    ASSERT_GE(fd, 0);
    send_all(fd, "LIST|A|-1|XCMP");
    EXPECT_EQ(read_until(fd, "never", wait_ms), frame("-7003", "error protocol"));
    close(fd);
    EXPECT_NE(inst.count_in_log("Not supported encoding for 'X' from"), 0) << inst.log();
}

TEST_F(XpsdTest, RestrictionsRefuseCommandAndMailAddress) {
    // The test client (127.0.0.1) may connect but is not in mynetworks.
    ASSERT_TRUE(start("127.0.0.2/32")) << inst.log();
    EXPECT_EQ(exchange("XCFG", "denied|"), frame("-7005", "XCFG access denied"));
    // The built-in name is taken from the first four characters; the rest
    // of the frame is read as a further request, whose lead is '|'.
    EXPECT_EQ(exchange("xcfg|A|0|", "command|"),
              frame("-7005", "xcfg access denied") + frame("-7004", "unknown command"));
    EXPECT_EQ(exchange("RCPT|A|1|user@spam.example|", "denied|"),
              frame("-7005", "user@spam.example access denied"));
    EXPECT_EQ(exchange("RCPT|A|1|spam.example|", "denied|"),
              frame("-7005", "@spam.example access denied"));
    EXPECT_EQ(exchange("RCPT|A|1|user@ham.example|", "example|"), frame("+OK", "user@ham.example"));
    EXPECT_EQ(exchange("XCMP", "+OK"), "+OK");
    // Refusals count as errors.
    int fd = connect_tcp(port);
    ASSERT_GE(fd, 0);
    send_all(fd, "XCFGXCFGXCFGXCMP");
    const string denied = frame("-7005", "XCFG access denied");
    EXPECT_EQ(read_until(fd, "never", 4000),
              denied + denied + denied + frame("-7002", "too many errors"));
    close(fd);
    EXPECT_NE(inst.count_in_log("XCFG access denied from"), 0) << inst.log();
}

// A table rebuilt by vornmap (a new file renamed into place) is noticed: a
// service process ends after the connection during which its table was
// replaced, and the next processes answer from the new file.
TEST_F(XpsdTest, RebuiltTableIsServedByTheNextProcesses) {
    ASSERT_TRUE(start("127.0.0.0/8")) << inst.log();
    const string lookup_frame = "LOOKUP|GB2312.A|2|hash:" + inst.dir + "/demo|beta|";
    EXPECT_EQ(exchange(lookup_frame, "words|"), frame("+OK", "two words"));
    inst.write_file("demo", "alpha one\nbeta new words\n");
    Outcome r = run_cmd(string(VORN_BIN_DIR) + "/vornmap hash:" + inst.dir + "/demo 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    // Each of the two processes may answer one connection from its old file.
    string got;
    for (int i = 0; i < 6 && got != frame("+OK", "new words"); ++i)
        got = exchange(lookup_frame, "words|");
    EXPECT_EQ(got, frame("+OK", "new words"));
    EXPECT_NE(inst.count_in_log("has changed -- restarting"), 0) << inst.log();
}

// Hostile input costs the service nothing lasting: huge counts, a huge
// content length, an endless field or silence end the conversation and the
// next client is served.
TEST_F(XpsdTest, HostileInputDoesNotTakeTheServiceDown) {
    ASSERT_TRUE(start("127.0.0.0/8", "chat_timeout = 2s\n")) << inst.log();
    const char* attacks[] = {
        "LIST|A|1000000000|",
        "ECHO|A|0.2147483647|abc",
        "LIST|A|0.99999999999|",
    };
    for (const char* attack : attacks) {
        int fd = connect_tcp(port);
        ASSERT_GE(fd, 0);
        send_all(fd, attack);
        shutdown(fd, SHUT_WR);
        read_until(fd, "never", 4000);
        close(fd);
        EXPECT_EQ(exchange("XCMP", "+OK"), "+OK") << attack;
    }
    // A field without '|' that never ends, then silence.
    int fd = connect_tcp(port);
    ASSERT_GE(fd, 0);
    send_all(fd, string(100000, 'z'));
    string got = read_until(fd, "never", 6000);
    EXPECT_EQ(got.rfind("-7003|", 0), 0u) << got.substr(0, 80);
    close(fd);
    // Silence: the chat timeout ends it, with the reason.
    fd = connect_tcp(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_until(fd, "never", 6000), "-7001|GB2312.A|1.0|timeout exceeded|");
    close(fd);
    EXPECT_EQ(exchange("XCMP", "+OK"), "+OK");
    EXPECT_NE(inst.count_in_log("timeout from"), 0) << inst.log();
}

// The wire format as an independent script sees it.
TEST_F(XpsdTest, RawFramesFromAScript) {
    ASSERT_TRUE(start("127.0.0.0/8")) << inst.log();
    if (run_cmd("which python3").status != 0) GTEST_SKIP() << "python3 is not installed";
    Outcome r =
        run_cmd("python3 " + string(VORN_SOURCE_DIR) + "/tests/e2e/xps_raw_frames.py 127.0.0.1 " +
                to_string(port) + " " + var_server_version + " hash:" + inst.dir + "/demo 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("all frames as expected"), string::npos) << r.out;
}

}  // namespace
}  // namespace vorn_e2e
