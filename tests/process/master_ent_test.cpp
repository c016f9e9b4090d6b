// master.conf reader: field rules, fatal messages, argument vector order.

#include "process/master_ent.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/msg_regex.h"
#include "common/temp_path.h"
#include "config/mail_params.h"
#include "util/inet_addr_list.h"
#include "util/inet_addr_local.h"
#include "util/msg.h"
#include "util/mymalloc.h"

namespace vorn {
namespace {

// Writes small master.conf texts to a temporary directory and checks the service records built
// from them, or the message with which the reader ends the process. The fixture resets the reader
// and the parameters it depends on before each case, and parse_one then opens the file, takes one
// entry and closes it again. Cases about several entries or about misuse call set_master_ent,
// get_master_ent and end_master_ent themselves, in that order. A record stays usable after the
// file is closed, and the case that got it frees it. Cases that end the process run inside
// EXPECT_EXIT, so that only a child dies.
std::vector<std::string> args_of(const MASTER_SERV* serv) {
    std::vector<std::string> out;
    for (int n = 0; n < serv->args->argc; n++) out.push_back(serv->args->argv[n]);
    return out;
}

// Parameter strings are heap copies: the parameter getters free them.
void set_param(char*& var, const char* value) {
    // The old string is freed before the new one is copied, so value must not point into the
    // current setting.
    if (var != nullptr) myfree(var);
    var = value ? mystrdup(value) : nullptr;
}

class MasterEntTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Set in the environment before any EXPECT_EXIT starts its child, so the children inherit
        // it.
        setenv("VORN_MSG_EXIT_DELAY", "0", 1);
        ASSERT_FALSE(dir_.path().empty());
        path_ = dir_.file("master.conf");
        set_param(var_daemon_dir, "/daemon");
        set_param(var_inet_interfaces, "all");
        var_proc_limit = 100;
        var_throttle_time = 60;
        msg_verbose = 0;
        // The reader remembers inet_interfaces from one opening of the file to the next; without
        // this reset a case would be held to the value an earlier case had used.
        master_ent_reset_for_testing();
        fset_master_ent(path_.c_str());
    }
    void TearDown() override {
        set_param(var_daemon_dir, nullptr);
        set_param(var_inet_interfaces, nullptr);
    }
    // The temporary stream replaces the old contents and is closed at the end of the statement, so
    // the text is in the file before the reader opens it.
    void write_file(const std::string& text) { std::ofstream(path_) << text; }
    // Reads the first entry of text; the caller frees it.
    MASTER_SERV* parse_one(const std::string& text) {
        write_file(text);
        set_master_ent();
        MASTER_SERV* serv = get_master_ent();
        // Closing is part of the contract: set_master_ent panics when the previous file is still
        // open, so a second parse_one in the same case would abort.
        end_master_ent();
        return serv;
    }
    vorn_test::TempDir dir_;
    std::string path_;
};

// One accepted entry and the record it must give. The cond_wakeup member is used as a yes or no,
// not as the flag's bit value.
struct GoodLine {
    const char* line;
    const char* name;
    int type;
    int wakeup;
    int cond_wakeup;
    int max_proc;
    const char* path;
    std::vector<std::string> args;
};

TEST_F(MasterEntTest, ParsesEntriesIntoFieldsAndArgumentVector) {
    // A "-" takes the default of its field. In "name unix - - - 60? 1 prog a b" the private
    // default puts "private/" before the name, "60?" gives a wakeup of 60 plus the conditional
    // flag, and the limit of 1 adds -l; the next two defaults add -u and -c. A limit of 0 adds -z,
    // and a "-" there gives 100 from var_proc_limit. The -n pair is left out when the service has
    // the command's base name, as with x and sub/x. "0?" sets no conditional flag, since there is
    // no wakeup to make conditional.
    const GoodLine cases[] = {
        {"relay inet n - n - - relaysrv",
         "relay",
         MASTER_SERV_INET,
         0,
         0,
         100,
         "/daemon/relaysrv",
         {"relaysrv", "-n", "relay", "-t", "inet", "-u"}},
        {"name unix - - - 60? 1 prog a b",
         "private/name",
         MASTER_SERV_UNIX,
         60,
         1,
         1,
         "/daemon/prog",
         {"prog", "-l", "-n", "name", "-t", "unix", "-u", "-c", "a", "b"}},
        {"x unix n n y 60 0 x",
         "public/x",
         MASTER_SERV_UNIX,
         60,
         0,
         0,
         "/daemon/x",
         {"x", "-z", "-t", "unix", "-c"}},
        {"x unix y y n 0? 7 sub/x -o a=b -v",
         "private/x",
         MASTER_SERV_UNIX,
         0,
         0,
         7,
         "/daemon/sub/x",
         {"sub/x", "-t", "unix", "-u", "-o", "a=b", "-v"}},
        {"127.0.0.1:10025 inet n n n 300 4 echod",
         "127.0.0.1:10025",
         MASTER_SERV_INET,
         300,
         0,
         4,
         "/daemon/echod",
         {"echod", "-n", "127.0.0.1:10025", "-t", "inet"}},
        // Continuation lines, comments and blank lines.
        {"# comment\n\nsvc unix - - -\n# inside\n  - 2\n\tprog\n",
         "private/svc",
         MASTER_SERV_UNIX,
         0,
         0,
         2,
         "/daemon/prog",
         {"prog", "-n", "svc", "-t", "unix", "-u", "-c"}},
    };
    for (const GoodLine& c : cases) {
        SCOPED_TRACE(c.line);
        // Five of the lines have no newline at the end, so this also covers a last line that is
        // cut off by the end of the file.
        MASTER_SERV* serv = parse_one(c.line);
        ASSERT_NE(serv, nullptr);
        EXPECT_STREQ(serv->name, c.name);
        EXPECT_EQ(serv->type, c.type);
        EXPECT_EQ(serv->wakeup, c.wakeup);
        // Both sides are reduced to true or false, because the masked flag keeps its own bit
        // value.
        EXPECT_EQ((serv->flags & MASTER_SERV_COND_WAKEUP) != 0, c.cond_wakeup != 0);
        EXPECT_EQ(serv->max_proc, c.max_proc);
        EXPECT_STREQ(serv->path, c.path);
        EXPECT_EQ(args_of(serv), c.args);
        // The reader only counts the sockets and makes room for them. Descriptors stay at -1,
        // since parsing opens none of them.
        EXPECT_EQ(serv->listen_fd_count, 1);
        EXPECT_EQ(serv->listen_fd[0], -1);
        EXPECT_EQ(serv->status_fd[0], -1);
        EXPECT_EQ(serv->status_fd[1], -1);
        EXPECT_EQ(serv->throttle_delay, 60);
        EXPECT_EQ(serv->avail_proc, 0);
        EXPECT_EQ(serv->total_proc, 0);
        free_master_ent(serv);
    }
}

TEST_F(MasterEntTest, InetEndpoints) {
    // Wildcard: no address list, one socket.
    MASTER_SERV* serv = parse_one("relay inet n - n - - relaysrv");
    EXPECT_STREQ(serv->port, "relay");
    EXPECT_EQ(serv->addresses, nullptr);
    // The host list flag marks an address given in the entry itself. It stays clear for the
    // wildcard here and for the machine's own addresses in the next test.
    EXPECT_EQ(serv->flags & MASTER_SERV_HOST_LIST, 0);
    free_master_ent(serv);

    // An explicit host makes a private address list.
    serv = parse_one("127.0.0.1:10025 inet n - n - - echod");
    // Must stop the test on failure, because the following lines read through this pointer.
    ASSERT_NE(serv->addresses, nullptr);
    EXPECT_NE(serv->flags & MASTER_SERV_HOST_LIST, 0);
    ASSERT_EQ(serv->addresses->used, 1);
    EXPECT_STREQ(inet_ntoa(serv->addresses->addrs[0]), "127.0.0.1");
    EXPECT_STREQ(serv->port, "10025");
    free_master_ent(serv);
}

TEST_F(MasterEntTest, OwnAddressesGiveOneSocketEach) {
    // inet_interfaces names every local address, so the own list is exactly
    // the interfaces of this machine.
    INET_ADDR_LIST local;
    inet_addr_list_init(&local);
    inet_addr_local(&local, nullptr);
    // An address that sits on two interfaces would otherwise be counted twice, and count would no
    // longer match the number of sockets.
    inet_addr_list_uniq(&local);
    std::string interfaces;
    // inet_ntoa returns one static buffer that the next call overwrites, so each address is copied
    // into the string before the loop goes on.
    for (int n = 0; n < local.used; n++)
        interfaces += std::string(n ? " " : "") + inet_ntoa(local.addrs[n]);
    ASSERT_FALSE(interfaces.empty());
    set_param(var_inet_interfaces, interfaces.c_str());
    // Taken before the list is freed; it is the number of sockets the entry must ask for.
    int count = local.used;
    inet_addr_list_free(&local);

    MASTER_SERV* serv = parse_one("relay inet n - n - - relaysrv");
    EXPECT_EQ(serv->listen_fd_count, count);
    EXPECT_EQ(serv->flags & MASTER_SERV_HOST_LIST, 0);
    std::vector<std::string> want = {"relaysrv", "-n", "relay", "-t", "inet", "-u"};
    // The -s option appears only for more than one socket: two local addresses give "-s 2", while
    // a machine with a single address gets the plain vector.
    if (count > 1) {
        want.push_back("-s");
        want.push_back(std::to_string(count));
    }
    EXPECT_EQ(args_of(serv), want);
    free_master_ent(serv);
}

TEST_F(MasterEntTest, VerboseMasterPassesVerboseFlag) {
    // The flag enters the vector while the entry is parsed, so the variable is needed only around
    // parse_one and is put back before the checks can log anything.
    msg_verbose = 1;
    MASTER_SERV* serv = parse_one("x unix - n n - 5 x");
    msg_verbose = 0;
    EXPECT_EQ(args_of(serv), (std::vector<std::string>{"x", "-t", "unix", "-v"}));
    free_master_ent(serv);
}

TEST_F(MasterEntTest, ReadsAllEntriesThenNull) {
    write_file("a unix - - - - - a\n\n# c\nb unix - - - - - b\n");
    set_master_ent();
    MASTER_SERV* a = get_master_ent();
    MASTER_SERV* b = get_master_ent();
    EXPECT_EQ(get_master_ent(), nullptr);
    // Closed before the pointers are asserted, so that a failing assertion cannot leave the file
    // open for the next case.
    end_master_ent();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(a->name, "private/a");
    EXPECT_STREQ(b->name, "private/b");
    free_master_ent(a);
    free_master_ent(b);
}

TEST_F(MasterEntTest, ChangedInetInterfacesIsIgnoredWithWarnings) {
    MASTER_SERV* first = parse_one("relay inet n - n - - relaysrv");
    free_master_ent(first);
    // The parse above has already fixed "all" for this reader. Had the new value been taken, the
    // record would carry an address list instead of the null pointer checked below.
    set_param(var_inet_interfaces, "127.0.0.1");
    // Capture begins after the first parse, so both warnings must come from the second one.
    testing::internal::CaptureStderr();
    MASTER_SERV* serv = parse_one("relay inet n - n - - relaysrv");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("service relay: ignoring inet_interfaces change"), std::string::npos) << err;
    EXPECT_NE(err.find("to change inet_interfaces, stop and start"), std::string::npos) << err;
    // Still the wildcard socket of the remembered "all".
    EXPECT_EQ(serv->addresses, nullptr);
    EXPECT_EQ(serv->listen_fd_count, 1);
    free_master_ent(serv);
}

TEST_F(MasterEntTest, PrintsEveryField) {
    MASTER_SERV* serv = parse_one("name unix - - - 60? 1 prog a");
    testing::internal::CaptureStderr();
    print_master_ent(serv);
    std::string err = testing::internal::GetCapturedStderr();
    // The list is a selection in printing order, not the full output. Argument 8 is the "a" of the
    // entry, after prog, -l, -n, name, -t, unix, -u and -c at 0 to 7.
    const char* lines[] = {"====start service entry",
                           "flags: 4",
                           "name: private/name",
                           "type: unix",
                           "listen_fd_count: 1",
                           "wakeup: 60",
                           "max_proc: 1",
                           "path: /daemon/prog",
                           "arg[0]: prog",
                           "arg[1]: -l",
                           "arg[8]: a",
                           "avail_proc: 0",
                           "total_proc: 0",
                           "throttle_delay: 60",
                           "status_fd -1 -1",
                           "children: 0x0",
                           "next: 0x0",
                           "====end service entry"};
    size_t pos = 0;
    for (const char* line : lines) {
        // The leading ": " closes the log prefix and the newline closes the value, so "wakeup: 60"
        // cannot match "wakeup: 600". Each search starts where the last one hit, which also checks
        // the order.
        size_t found = err.find(std::string(": ") + line + "\n", pos);
        ASSERT_NE(found, std::string::npos) << line << "\n" << err;
        pos = found;
    }
    free_master_ent(serv);
}

// A rejected text, the line number the message must carry and the message after that number.
struct BadLine {
    const char* text;
    int line;
    const char* message;
};

TEST_F(MasterEntTest, BadEntriesAreFatalWithFileAndLine) {
    const BadLine cases[] = {
        {"relay inet", 1, "missing \"private\" field"},
        {"relay inet - n n - - relaysrv", 1, "inet service cannot be private"},
        {"x unix - - - - -1 prog", 1, "field \"max_proc\": bad value: \"-1\""},
        {"x unix - - - -1 - prog", 1, "field \"wakeup_time\": bad value: \"-1\""},
        {"x unix - - - abc - prog", 1, "field \"wakeup_time\": bad value: \"abc\""},
        {"x unix maybe - - - - prog", 1, "field \"private\": bad value: \"maybe\""},
        {"x unix - Y - - - prog", 1, "field \"unprivileged\": bad value: \"Y\""},
        {"x unix - - yes - - prog", 1, "field \"chroot\": bad value: \"yes\""},
        {"x unix - - - - 99999999999 prog", 1, "field \"max_proc\": bad value: \"99999999999\""},
        {"x unix - - - - -", 1, "missing \"command\" field"},
        {"x unix - - - - - -", 1, "field \"command\" has no default value"},
        {"x - - - - - - prog", 1, "field \"transport type\" has no default value"},
        {"x tcp - - - - - prog", 1, "bad transport type: tcp"},
        {"x fifo - - - - - prog", 1, "fifo services are not supported"},
        {"# one\n\na unix - - - - - a\nb unix\n  - - - - -\n", 5, "missing \"command\" field"},
    };
    for (const BadLine& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        if (text.back() != '\n') text += '\n';
        write_file(text);
        std::string want = path_ + ": line " + std::to_string(c.line) + ": " + c.message;
        // The bad entry need not be the first one, hence the loop. If the whole text is accepted
        // the child leaves with 0, which fails the expected code of 1.
        EXPECT_EXIT(
            {
                set_master_ent();
                MASTER_SERV* serv;
                while ((serv = get_master_ent()) != nullptr) free_master_ent(serv);
                exit(0);
            },
            ::testing::ExitedWithCode(1), vorn_test::regex_escape(want));
    }
}

TEST_F(MasterEntTest, UnresolvableHostIsFatal) {
    write_file("\nnosuchhost.invalid:25 inet n - - - - prog\n");
    std::string want = path_ + ": line 2: bad hostname or network address: nosuchhost.invalid";
    EXPECT_EXIT(
        {
            set_master_ent();
            get_master_ent();
            exit(0);
        },
        ::testing::ExitedWithCode(1), vorn_test::regex_escape(want));
}

TEST_F(MasterEntTest, ReaderMisuseAndMissingFile) {
    // Misuse by the caller is a panic and ends in SIGABRT, while a missing file is a plain fatal
    // error with exit code 1. SetUp names the file without opening it, so both calls here meet a
    // closed reader.
    EXPECT_EXIT(get_master_ent(), ::testing::KilledBySignal(SIGABRT),
                "get_master_ent: config file not open");
    EXPECT_EXIT(end_master_ent(), ::testing::KilledBySignal(SIGABRT),
                "end_master_ent: configuration file not open");
    // The file has to exist, or the first set_master_ent would fail before the second one is
    // reached.
    write_file("");
    EXPECT_EXIT(
        {
            set_master_ent();
            set_master_ent();
        },
        ::testing::KilledBySignal(SIGABRT), "set_master_ent: configuration file still open");
    unlink(path_.c_str());
    EXPECT_EXIT(set_master_ent(), ::testing::ExitedWithCode(1),
                vorn_test::regex_escape("open " + path_ + ": No such file or directory"));
}

}  // namespace
}  // namespace vorn
