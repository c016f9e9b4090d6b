// Tests for the configuration locations, the trust check, the shared
// parameter set with its user and group checks, the host and domain
// defaults, the listing registry and the logging set-up. Every case runs in
// a forked child: the state under test is process-wide and read once.

#include "config/mail_params.h"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/forked_check.h"
#include "config/dict.h"
#include "config/mail_conf.h"
#include "config/mail_conf_file.h"
#include "config/own_inet_addr.h"
#include "config/xcfg_params.h"
#include "core/vornstring.h"
#include "util/inet_addr_list.h"

using namespace vorn;

namespace {

// Interfaces seen by mynetworks(): loopback only, whatever the machine has.
int loopback_only(INET_ADDR_LIST* addrs, INET_ADDR_LIST* masks) {
    struct in_addr a, m;
    inet_pton(AF_INET, "127.0.0.1", &a);
    inet_pton(AF_INET, "255.0.0.0", &m);
    inet_addr_list_append(addrs, &a);
    // The mask list is optional. When present it grows together with the address list, so entry i
    // of one belongs to entry i of the other.
    if (masks) inet_addr_list_append(masks, &m);
    return 1;
}

// A working set of distinct unprivileged accounts on Debian.
const char kGoodConfig[] =
    "mail_owner = daemon\n"
    "setgid_group = mail\n"
    "default_privs = nobody\n"
    "myhostname = host.example.com\n";

// Later checks compare exact ids, so the names alone are not enough. getpwnam and getgrnam may
// reuse their result storage on the next call; the && chain tests each record's ids before it
// makes another lookup.
bool debian_accounts_present() {
    struct passwd* pw;
    struct group* gr;
    return (pw = getpwnam("nobody")) && pw->pw_uid == 65534 && pw->pw_gid == 65534 &&
           (pw = getpwnam("daemon")) && pw->pw_uid == 1 && pw->pw_gid == 1 &&
           (gr = getgrnam("mail")) && gr->gr_gid == 8 && (gr = getgrnam("nogroup")) &&
           gr->gr_gid == 65534 && (gr = getgrnam("daemon")) && gr->gr_gid == 1;
}

// Gives each test a temporary directory tree and the helpers to run a configuration from it. The
// parent builds directories with config_dir, a forked child selects one with use_config and loads
// it, and the parent then judges the exit status and searches the captured output with has.
// Changes a child makes to the environment, the def_ variables, its user ids or its namespaces end
// with that child, so cases cannot affect one another through them.
class MailParamsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template must be a writable array and
        // is copied to dir_ only afterwards.
        char tmpl[] = "/tmp/mail_params_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // mkdtemp creates the directory with mode 0700. Children that switch to user 65534 must be
        // able to pass through it to reach main.conf.
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string make_dir(const std::string& name) {
        std::string d = dir_ + "/" + name;
        // EXPECT and not ASSERT, because ASSERT macros return without a value and this function
        // returns a string. mkdir also fails on an existing name, so names must differ within a
        // test.
        EXPECT_EQ(mkdir(d.c_str(), 0755), 0);
        return d;
    }
    static void write_file(const std::string& path, const std::string& text) {
        FILE* fp = fopen(path.c_str(), "w");
        ASSERT_NE(fp, nullptr) << path;
        fputs(text.c_str(), fp);
        fclose(fp);
        // The mode from fopen depends on the umask. Children running as another user must be able
        // to read the file.
        chmod(path.c_str(), 0644);
        // An old time stamp: a file modified in the current second is read
        // again after a pause until it has cooled down.
        struct timeval old_times[2] = {{time(nullptr) - 10, 0}, {time(nullptr) - 10, 0}};
        utimes(path.c_str(), old_times);
    }
    // A configuration directory holding main.conf with `text`.
    std::string config_dir(const std::string& name, const std::string& text) {
        std::string d = make_dir(name);
        write_file(d + "/main.conf", text);
        return d;
    }
    // In the child: read the configuration of `dir` as a service would.
    static void use_config(const std::string& dir) {
        // With the file name variables gone, a value inherited from the caller's environment
        // cannot redirect the read. Call this before the first configuration call in the child, as
        // that is when the environment is consulted.
        unsetenv(CONF_ENV_MAINCF);
        unsetenv(CONF_ENV_MASTERCF);
        unsetenv(CONF_ENV_VORNLOGCF);
        setenv(CONF_ENV_PATH, dir.c_str(), 1);
        own_inet_set_local_fn_for_testing(loopback_only);
    }
    // Callers give the bare message; msg_line turns it into the form expected in the output.
    static bool has(const vorn_test::ChildResult& r, const std::string& text) {
        return r.output.find(vorn_test::msg_line(text)) != std::string::npos;
    }

    std::string dir_;
};

TEST_F(MailParamsTest, DefaultLocations) {
    std::string empty = make_dir("empty");
    auto r = vorn_test::run_in_child([&] {
        // An empty working directory shows that the built-in location does not depend on where the
        // program starts.
        CHILD_CHECK(chdir(empty.c_str()) == 0);
        unsetenv(CONF_ENV_PATH);
        unsetenv(CONF_ENV_MAINCF);
        unsetenv(CONF_ENV_MASTERCF);
        unsetenv(CONF_ENV_VORNLOGCF);
        // Cleared first so that the check for 1 proves mail_conf_var_init set it.
        dict_unknown_allowed = 0;
        mail_conf_var_init();
        CHILD_CHECK(dict_unknown_allowed == 1);
        // The built-in directory is the installation's, whatever the
        // working directory.
        CHILD_CHECK_STREQ(var_config_dir, VORN_INSTALL_CONFIG_DIR);
        CHILD_CHECK_STREQ(def_config_dir, VORN_INSTALL_CONFIG_DIR);
        CHILD_CHECK(var_config_dir[0] == '/');
        CHILD_CHECK_STREQ(var_main_conf_file, "main.conf");
        CHILD_CHECK_STREQ(var_master_conf_file, "master.conf");
        CHILD_CHECK_STREQ(var_vornlog_conf_file, "vornlog.properties");
        // The directory is stored as a parameter too, so other parameters can refer to it as
        // $config_directory.
        CHILD_CHECK_STREQ(mail_conf_lookup("config_directory"), VORN_INSTALL_CONFIG_DIR);
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.output;

    // There is no built-in fallback for a missing main.conf (shown with a
    // program default, so that an installed copy on this machine is not read).
    r = vorn_test::run_in_child([&] {
        CHILD_CHECK(chdir(empty.c_str()) == 0);
        unsetenv(CONF_ENV_PATH);
        unsetenv(CONF_ENV_MAINCF);
        def_config_dir = ".";
        // Expected to exit with status 1, so no check follows in the child.
        mail_conf_suck();
    });
    EXPECT_TRUE(r.exited && r.status == 1) << r.output;
    EXPECT_TRUE(has(r, "open ./main.conf: No such file or directory")) << r.output;
}

// A file name comes from the environment if set there, otherwise from the program's def_ variable.
// Here the main file has both and the environment wins, while the master file has only the program
// default. The directory does not exist, yet the call succeeds: at this stage the locations are
// recorded without opening a main.conf there.
TEST_F(MailParamsTest, FileNamesFromEnvironmentThenProgramDefaults) {
    auto r = vorn_test::run_in_child([&] {
        setenv(CONF_ENV_PATH, "/nonexistent/conf", 1);
        setenv(CONF_ENV_MAINCF, "alt-main.conf", 1);
        unsetenv(CONF_ENV_MASTERCF);
        setenv(CONF_ENV_VORNLOGCF, "env.properties", 1);
        def_main_conf_file = "prog-main.conf";
        def_master_conf_file = "prog-master.conf";
        mail_conf_var_init();
        CHILD_CHECK_STREQ(var_config_dir, "/nonexistent/conf");
        CHILD_CHECK_STREQ(var_main_conf_file, "alt-main.conf");
        CHILD_CHECK_STREQ(var_master_conf_file, "prog-master.conf");
        CHILD_CHECK_STREQ(var_vornlog_conf_file, "env.properties");
        CHILD_CHECK_STREQ(mail_conf_lookup("config_directory"), "/nonexistent/conf");
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.output;
}

// The counterpart of the set-id cases below: real and effective ids are equal, so the directory
// from the environment is used without being listed anywhere.
TEST_F(MailParamsTest, MailConfigHonouredWhenIdsAgree) {
    std::string conf = config_dir("conf", "some_parameter = from elsewhere\n");
    std::string empty = make_dir("empty");
    auto r = vorn_test::run_in_child([&] {
        // The default directory has no main.conf: a trust check would fail.
        CHILD_CHECK(chdir(empty.c_str()) == 0);
        use_config(conf);
        mail_conf_suck();
        CHILD_CHECK_STREQ(var_config_dir, conf.c_str());
        CHILD_CHECK_STREQ(mail_conf_lookup("some_parameter"), "from elsewhere");
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.output;
}

// In a set-id process, a directory chosen through the environment must appear in
// alternate_config_directories of the default main.conf. Names are separated by commas or blanks,
// may stand on a continuation line, and must match whole: "/srv/vorn" does not admit
// "/srv/vorn/alt", nor does "/srv/vorn/altx". The parameter name must match whole as well. The
// chosen directory itself need not exist, since only the default file is consulted here.
TEST_F(MailParamsTest, TrustCheckInSetidProcess) {
    SKIP_UNLESS_ROOT();
    if (!debian_accounts_present()) GTEST_SKIP() << "Debian accounts nobody/mail missing: skipped";
    const std::string alt = "/srv/vorn/alt";
    struct Case {
        const char* name;
        std::string listing;  // the default main.conf
        std::string chosen;   // MAIL_CONFIG
        // With 0 both user ids remain root, and the check is skipped even though the group
        // differs. With 2 the effective user is root but the real user is not, and the check
        // applies, so effective root alone does not bypass it.
        int ids;              // 0: egid mail; 1: also euid nobody; 2: set-uid root run by nobody
        bool trusted;
    } cases[] = {
        {"listed_among_others", "alternate_config_directories = /srv/a, " + alt + "  /srv/b\n", alt,
         1, true},
        {"listed_on_continuation_line",
         "other = 1\nalternate_config_directories = /srv/a,\n  " + alt + "\n", alt, 1, true},
        {"not_listed", "alternate_config_directories = /srv/a " + alt + "x\n", alt, 1, false},
        {"prefix_only", "alternate_config_directories = /srv/vorn\n", alt, 1, false},
        {"other_parameter", "alternate_config_directories_x = " + alt + "\n", alt, 1, false},
        {"root_skips_check", "", alt, 0, true},
        {"setuid_root_is_checked", "", alt, 2, false},
        {"setuid_root_listed", "alternate_config_directories = " + alt + "\n", alt, 2, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The counter gives every case its own directory, because make_dir fails on an existing
        // name.
        std::string def = config_dir("default" + std::to_string(n++), c.listing);
        auto r = vorn_test::run_in_child([&] {
            unsetenv(CONF_ENV_MAINCF);
            setenv(CONF_ENV_PATH, c.chosen.c_str(), 1);
            def_config_dir = def.c_str();
            // The group must change first: once seteuid has given up root, the process may no
            // longer take an arbitrary group.
            CHILD_CHECK(setegid(8) == 0);  // group mail: now a set-gid process
            if (c.ids == 1) CHILD_CHECK(seteuid(65534) == 0);
            // The arguments are the real, effective and saved user ids, so this is the state of a
            // set-user-id root program started by an ordinary user.
            if (c.ids == 2) CHILD_CHECK(setresuid(65534, 0, 0) == 0);
            // For a rejected directory the child ends inside this call with status 1, so the next
            // check runs only in accepted cases.
            mail_conf_var_init();
            CHILD_CHECK_STREQ(var_config_dir, c.chosen.c_str());
        });
        if (c.trusted) {
            EXPECT_TRUE(r.exited && r.status == 0) << c.name << ": " << r.output;
        } else {
            EXPECT_TRUE(r.exited && r.status == 1) << c.name << ": " << r.output;
            EXPECT_TRUE(has(r, "untrusted configuration directory name: " + alt))
                << c.name << ": " << r.output;
            // The second message names the line to add and the file to add it to. The path must be
            // that of the default file, since a listing in the chosen directory does not count.
            EXPECT_TRUE(has(r, "specify \"alternate_config_directories = " + alt + "\" in " + def +
                                   "/main.conf"))
                << c.name << ": " << r.output;
        }
    }
}

// The variables use relative names that lead from the default directory into its sibling "evil".
// If the set-id process honoured them, the default directory plus "../evil/main.conf" would be the
// file that lists itself, and the check would pass. Rejection therefore shows that the plain
// main.conf of the default directory was read.
TEST_F(MailParamsTest, SetidProcessIgnoresFileNameVariables) {
    SKIP_UNLESS_ROOT();
    // The invoker's own directory lists itself; the default one does not.
    std::string evil = config_dir("evil", "alternate_config_directories = " + dir_ + "/evil\n");
    std::string def = config_dir("default", "alternate_config_directories = /srv/a\n");
    auto r = vorn_test::run_in_child([&] {
        setenv(CONF_ENV_PATH, evil.c_str(), 1);
        setenv(CONF_ENV_MAINCF, "../evil/main.conf", 1);
        setenv(CONF_ENV_MASTERCF, "../evil/master.conf", 1);
        setenv(CONF_ENV_VORNLOGCF, "../evil/vornlog.properties", 1);
        def_config_dir = def.c_str();
        CHILD_CHECK(setegid(8) == 0 && seteuid(65534) == 0);
        mail_conf_var_init();
    });
    EXPECT_TRUE(r.exited && r.status == 1) << r.output;
    EXPECT_TRUE(has(r, "untrusted configuration directory name: " + evil)) << r.output;
    // The path in this message confirms which file was consulted.
    EXPECT_TRUE(
        has(r, "specify \"alternate_config_directories = " + evil + "\" in " + def + "/main.conf"))
        << r.output;

    // Trusted directory: the names are still the built-in ones.
    std::string listing = config_dir("listing", "alternate_config_directories = " + evil + "\n");
    r = vorn_test::run_in_child([&] {
        setenv(CONF_ENV_PATH, evil.c_str(), 1);
        setenv(CONF_ENV_MAINCF, "../evil/main.conf", 1);
        setenv(CONF_ENV_VORNLOGCF, "x.properties", 1);
        def_config_dir = listing.c_str();
        CHILD_CHECK(setegid(8) == 0 && seteuid(65534) == 0);
        mail_conf_var_init();
        CHILD_CHECK_STREQ(var_config_dir, evil.c_str());
        CHILD_CHECK_STREQ(var_main_conf_file, "main.conf");
        CHILD_CHECK_STREQ(var_vornlog_conf_file, "vornlog.properties");
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.output;
}

// A default main.conf that cannot be opened is fatal in itself. It is not treated as an empty
// list, which would give the "untrusted configuration directory" message instead.
TEST_F(MailParamsTest, TrustCheckNeedsReadableDefaultFile) {
    SKIP_UNLESS_ROOT();
    std::string def = make_dir("nodefault");
    auto r = vorn_test::run_in_child([&] {
        setenv(CONF_ENV_PATH, "/srv/vorn/alt", 1);
        unsetenv(CONF_ENV_MAINCF);
        def_config_dir = def.c_str();
        CHILD_CHECK(setegid(8) == 0 && seteuid(65534) == 0);
        mail_conf_var_init();
    });
    EXPECT_TRUE(r.exited && r.status == 1) << r.output;
    EXPECT_TRUE(has(r, "open file " + def + "/main.conf: No such file or directory")) << r.output;
}

// Loads a small valid configuration and checks the variables it fills: values from the file,
// built-in defaults, and values worked out from others. Four settings come from kGoodConfig; most
// of the rest are defaults, so changing a default means changing this test.
TEST_F(MailParamsTest, ReadsCheckedParameterSet) {
    if (!debian_accounts_present())
        GTEST_SKIP() << "Debian accounts nobody/daemon/mail missing: skipped";
    std::string conf =
        config_dir("conf", std::string(kGoodConfig) + "client_restrictions = permit\n");
    auto r = vorn_test::run_in_child([&] {
        use_config(conf);
        // Lower limit for var_starttime. The time after the read is the upper limit, so the check
        // holds however long the read takes.
        time_t before = time(nullptr);
        mail_conf_read();
        CHILD_CHECK_STREQ(var_syslog_facility, "mail");
        CHILD_CHECK_STREQ(var_myhostname, "host.example.com");
        // Not configured here: it is the host name without its first label.
        CHILD_CHECK_STREQ(var_mydomain, "example.com");
        // The ids come from account lookups: default_privs gives nobody, mail_owner gives daemon,
        // and setgid_group gives mail with group 8.
        CHILD_CHECK(var_default_uid == 65534 && var_default_gid == 65534);
        CHILD_CHECK(var_owner_uid == 1 && var_owner_gid == 1);
        CHILD_CHECK(var_sgid_gid == 8);
        CHILD_CHECK_STREQ(var_inet_interfaces, "all");
        CHILD_CHECK_STREQ(var_mynetworks_style, "subnet");
        CHILD_CHECK_STREQ(var_mynetworks, "127.0.0.0/8 ");
        CHILD_CHECK_STREQ(var_daemon_dir, VORN_INSTALL_DAEMON_DIR);
        CHILD_CHECK_STREQ(var_par_dom_match, "mynetworks");
        CHILD_CHECK_STREQ(var_rcpt_delim, "");
        CHILD_CHECK(var_use_limit == 100 && var_line_limit == 2048);
        CHILD_CHECK(var_chat_soft_erlim == 0 && var_chat_hard_erlim == 0);
        CHILD_CHECK(var_idle_limit == 100 && var_ipc_timeout == 3600);
        CHILD_CHECK(var_ipc_idle_limit == 100 && var_ipc_ttl_limit == 1000);
        CHILD_CHECK(var_daemon_timeout == 18000 && var_in_flow_delay == 1);
        CHILD_CHECK(var_chat_timeout == 300 && var_chat_err_sleep == 0);
        CHILD_CHECK(var_soft_bounce == 0 && var_client_peer_init == 0);
        // Evaluated in the child, so both sides are the child's process id, not that of the test
        // runner.
        CHILD_CHECK(var_pid == getpid());
        std::string pid_text = std::to_string(getpid());
        CHILD_CHECK_STREQ(mail_conf_lookup("process_id"), pid_text.c_str());
        CHILD_CHECK(var_starttime >= before && var_starttime <= time(nullptr));
        CHILD_CHECK_STREQ(var_client_checks, "permit");
        // Defaults are written back for later $name references.
        CHILD_CHECK_STREQ(mail_conf_lookup("max_use"), "100");
        // The dictionary holds the default as text with its unit, while var_idle_limit holds the
        // converted 100 seconds.
        CHILD_CHECK_STREQ(mail_conf_lookup("max_idle"), "100s");
        CHILD_CHECK_STREQ(mail_conf_lookup("mydomain"), "example.com");
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.output;
}

// Checks the text that get_xcfg_params_table builds from the tables registered during
// mail_conf_read. The blocks are compared byte for byte, including tabs and the empty line between
// them, so a change of format or of the first or last parameter shows here.
TEST_F(MailParamsTest, ListingBlocks) {
    if (!debian_accounts_present())
        GTEST_SKIP() << "Debian accounts nobody/daemon/mail missing: skipped";
    std::string conf = config_dir("conf", std::string(kGoodConfig) + "max_idle = 2m\n");
    auto r = vorn_test::run_in_child([&] {
        use_config(conf);
        mail_conf_read();
        CHILD_CHECK(var_config_table_index == 7);
        VornString_Base out;
        // Old content that must disappear: the comparison at position 0 fails if the listing is
        // appended instead of replacing it.
        out.set("stale");
        get_xcfg_params_table(out);
        std::string text(out.c_str(), out.length());
        const std::string first =
            "\nPARAMETER: syslog_facility\n\tTYPE: STR\n\tVALUE: mail\n\tDEFAUT: mail"
            "\n\tMINLEN: 1\n\tMAXLEN: 0\n";
        const std::string last =
            "\nPARAMETER: client_peer_init\n\tTYPE: BOOL\n\tVALUE: 0\n\tDEFAUT: 0\n";
        CHILD_CHECK(text.compare(0, first.size(), first) == 0);
        CHILD_CHECK(text.size() > last.size() &&
                    text.compare(text.size() - last.size(), last.size(), last) == 0);
        // One block of each remaining kind.
        CHILD_CHECK(text.find("\nPARAMETER: max_use\n\tTYPE: INT\n\tVALUE: 100\n\tDEFAUT: 100"
                              "\n\tMIN: 1\n\tMAX: 0\n") != std::string::npos);
        // The value is the configured "2m" in seconds, 120, while the default keeps its written
        // form "100s".
        CHILD_CHECK(text.find("\nPARAMETER: max_idle\n\tTYPE: TIME\n\tVALUE: 120\n\tDEFAUT: 100s"
                              "\n\tMIN: 1\n\tMAX: 0\n") != std::string::npos);
        // This block has no default line because the default is computed by a function, not held
        // as text in the table.
        CHILD_CHECK(text.find("\nPARAMETER: myhostname\n\tTYPE: STR\n\tVALUE: host.example.com"
                              "\n\tMINLEN: 1\n\tMAXLEN: 0\n") != std::string::npos);
        CHILD_CHECK(text.find("\nPARAMETER: mail_owner\n\tTYPE: STR\n\tVALUE: daemon"
                              "\n\tDEFAUT: root\n\tMINLEN: 1\n\tMAXLEN: 0\n") != std::string::npos);
        CHILD_CHECK(text.find("\nPARAMETER: recipient_delimiter\n\tTYPE: STR\n\tVALUE: "
                              "\n\tDEFAUT: \n\tMINLEN: 0\n\tMAXLEN: 1\n") != std::string::npos);
        // Tables in registration order: strings, host/domain, mynetworks,
        // integers, times, booleans.
        size_t order[] = {text.find("PARAMETER: syslog_facility\n"),
                          text.find("PARAMETER: restriction_classes\n"),
                          text.find("PARAMETER: mydomain\n"),
                          text.find("PARAMETER: mynetworks\n"),
                          text.find("PARAMETER: chat_hard_error_limit\n"),
                          text.find("PARAMETER: chat_error_sleep_time\n"),
                          text.find("PARAMETER: soft_bounce\n")};
        // A parameter that was not found has position npos, the largest size_t. Testing it for
        // index 1 onward is enough: if the first were missing, it could not be smaller than the
        // second.
        for (size_t i = 1; i < sizeof(order) / sizeof(order[0]); i++)
            CHILD_CHECK(order[i] != std::string::npos && order[i - 1] < order[i]);
        // A second read registers nothing new.
        mail_params_init();
        CHILD_CHECK(var_config_table_index == 7);
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.output;
}

// A program may replace built-in defaults through the def_ variables, but it must assign them
// before the first read. The file sets only myhostname, so the other values checked here can come
// only from defaults; default_privs keeps its built-in one.
TEST_F(MailParamsTest, ProgramDefaultsReadOnFirstCall) {
    if (!debian_accounts_present())
        GTEST_SKIP() << "Debian accounts nobody/daemon/mail missing: skipped";
    std::string conf = config_dir("conf", "myhostname = host.example.com\n");
    auto r = vorn_test::run_in_child([&] {
        use_config(conf);
        def_mail_owner = "daemon";
        def_sgid_group = "mail";
        def_daemon_dir = "/usr/lib/vorn";
        mail_conf_read();
        CHILD_CHECK_STREQ(var_mail_owner, "daemon");
        CHILD_CHECK_STREQ(var_sgid_group, "mail");
        CHILD_CHECK_STREQ(var_daemon_dir, "/usr/lib/vorn");
        CHILD_CHECK_STREQ(var_default_privs, "nobody");
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.output;
}

// Each row is added after the good configuration, and the last setting of a name wins, so it
// replaces one value and leaves the rest valid. Group clashes are found by number: nogroup has
// 65534, the group of nobody, and daemon has 1, the group of the mail owner.
TEST_F(MailParamsTest, UnsafeUsersAndGroupsAreFatal) {
    if (!debian_accounts_present())
        GTEST_SKIP() << "Debian accounts nobody/daemon/mail missing: skipped";
    struct {
        const char* line;
        const char* message;  // after "file <dir>/main.conf: "
    } cases[] = {
        {"default_privs = root", "parameter default_privs: user root has privileged user ID"},
        {"default_privs = no_such_user_x",
         "parameter default_privs: unknown user name value: no_such_user_x"},
        {"mail_owner = no_such_user_x",
         "parameter mail_owner: unknown user name value: no_such_user_x"},
        {"mail_owner = nobody",
         "parameters default_privs and mail_owner specify the same user nobody"},
        {"setgid_group = root", "parameter setgid_group: group root has privileged group ID"},
        {"setgid_group = no_such_group_x",
         "parameter setgid_group: unknown group name: no_such_group_x"},
        {"setgid_group = nogroup",
         "parameters default_privs and setgid_group: user nobody and group nogroup have the same "
         "group ID: 65534"},
        {"setgid_group = daemon",
         "parameters mail_owner and setgid_group: user daemon and group daemon have the same group "
         "ID: 1"},
        {"myhostname = bad..name", "parameter myhostname: bad parameter value: bad..name"},
        {"mydomain = -bad", "parameter mydomain: bad parameter value: -bad"},
    };
    // Numbers the directories so that each row gets its own main.conf.
    int n = 0;
    for (const auto& c : cases) {
        std::string conf =
            config_dir("c" + std::to_string(n++), std::string(kGoodConfig) + c.line + "\n");
        auto r = vorn_test::run_in_child([&] {
            use_config(conf);
            mail_conf_read();
        });
        EXPECT_TRUE(r.exited && r.status == 1) << c.line << ": " << r.output;
        // The message must start with the path of the file in use, which tells the reader where to
        // correct the setting.
        EXPECT_TRUE(has(r, "file " + conf + "/main.conf: " + c.message))
            << c.line << ": " << r.output;
    }
}

// The one root setting that is tolerated: default_privs or setgid_group set to root is fatal, but
// mail_owner set to root gives a warning and the read goes on with ids 0 and 0.
TEST_F(MailParamsTest, MailOwnerRootOnlyWarns) {
    if (!debian_accounts_present())
        GTEST_SKIP() << "Debian accounts nobody/daemon/mail missing: skipped";
    std::string conf = config_dir("conf", std::string(kGoodConfig) + "mail_owner = root\n");
    auto r = vorn_test::run_in_child([&] {
        use_config(conf);
        mail_conf_read();
        CHILD_CHECK(var_owner_uid == 0 && var_owner_gid == 0);
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.output;
    EXPECT_TRUE(has(
        r,
        "file " + conf + "/main.conf: parameter mail_owner: should not use user name value: root"))
        << r.output;
}

// Account databases of our own, bind-mounted over /etc/passwd and
// /etc/group in a private mount namespace of the child: cases that need
// accounts sharing ids, without touching the system's.
TEST_F(MailParamsTest, SharedIdsInAccountDatabase) {
    // Unsharing the mount namespace and mounting over system files both need root.
    SKIP_UNLESS_ROOT();
    std::string passwd = dir_ + "/passwd";
    std::string group = dir_ + "/group";
    // Each account has one deliberate clash: alias repeats the user id of owner, samegid repeats
    // its group id, and gzero has group 0. Order matters: a lookup by id finds the first match, so
    // user 5000 comes back as owner, and the different name reveals that alias shares the id.
    write_file(passwd,
               "root:x:0:0:root:/root:/bin/sh\n"
               "owner:x:5000:5000::/:/bin/false\n"
               "alias:x:5000:5001::/:/bin/false\n"
               "dflt:x:5002:5002::/:/bin/false\n"
               "samegid:x:5003:5000::/:/bin/false\n"
               "gzero:x:5004:0::/:/bin/false\n");
    // The same idea for groups: id 7000 comes back as grp, which exposes grp2. Group 7001 belongs
    // to one entry and clashes with nothing.
    write_file(group,
               "root:x:0:\n"
               "grp:x:7000:\n"
               "grp2:x:7000:\n"
               "other:x:7001:\n");
    struct {
        const char* users;
        const char* message;  // "" = accepted
    } cases[] = {
        {"default_privs = dflt\nmail_owner = owner\nsetgid_group = other\n", ""},
        {"default_privs = dflt\nmail_owner = alias\nsetgid_group = other\n",
         "parameter mail_owner: user alias has same user ID as owner"},
        {"default_privs = alias\nmail_owner = owner\nsetgid_group = other\n",
         "parameters default_privs and mail_owner: users alias and owner have the same user ID: "
         "5000"},
        {"default_privs = samegid\nmail_owner = owner\nsetgid_group = other\n",
         "parameters default_privs and mail_owner: users samegid and owner have the same group ID: "
         "5000"},
        {"default_privs = gzero\nmail_owner = owner\nsetgid_group = other\n",
         "parameter default_privs: user gzero has privileged group ID"},
        {"default_privs = dflt\nmail_owner = gzero\nsetgid_group = other\n",
         "parameter mail_owner: user gzero has privileged group ID"},
        {"default_privs = dflt\nmail_owner = owner\nsetgid_group = grp2\n",
         "parameter setgid_group: group grp2 has same group ID as grp"},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string conf = config_dir("c" + std::to_string(n++),
                                      std::string("myhostname = host.example.com\n") + c.users);
        auto r = vorn_test::run_in_child([&] {
            // The order is essential. The child first gets its own mount namespace, then marks the
            // whole tree private so that its mounts do not spread back to the system, and only
            // then covers the two account files. They must be in place before mail_conf_read looks
            // up accounts.
            if (unshare(CLONE_NEWNS) < 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
                mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) < 0 ||
                mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) < 0) {
                fprintf(stderr, "no private mount namespace\n");
                _exit(95);
            }
            use_config(conf);
            mail_conf_read();
            // Reached only by the accepted first row, because the others exit inside
            // mail_conf_read. The numbers are therefore those of owner, dflt and other.
            CHILD_CHECK(var_owner_uid == 5000 && var_default_uid == 5002 && var_sgid_gid == 7001);
        });
        // Status 95 means the set-up was refused, not that a check failed. The skip leaves the
        // whole test, as the other rows need the same set-up.
        if (r.exited && r.status == 95)
            GTEST_SKIP() << "cannot make a private mount namespace: skipped";
        if (*c.message == 0) {
            EXPECT_TRUE(r.exited && r.status == 0) << c.users << r.output;
        } else {
            EXPECT_TRUE(r.exited && r.status == 1) << c.users << r.output;
            EXPECT_TRUE(has(r, "file " + conf + "/main.conf: " + c.message)) << c.users << r.output;
        }
    }
}

// The system host name is set in a private UTS namespace of the child.
TEST_F(MailParamsTest, HostnameDefaults) {
    // Setting a host name, even in a private namespace, needs root.
    SKIP_UNLESS_ROOT();
    if (!debian_accounts_present())
        GTEST_SKIP() << "Debian accounts nobody/daemon/mail missing: skipped";
    struct {
        const char* system_name;
        const char* extra;
        const char* myhostname;
        const char* mydomain;
        bool warns;
    } cases[] = {
        {"shorthost", "", "shorthost", "shorthost", true},
        {"shorthost", "mydomain = example.net\n", "shorthost.example.net", "example.net", false},
        {"a.b.c", "", "a.b.c", "b.c", false},
        {"b.c", "", "b.c", "b.c", false},
        {"x", "myhostname = www.dept.example.org\n", "www.dept.example.org", "dept.example.org",
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // kGoodConfig is not used here because it sets myhostname, which would hide the defaults
        // being tested.
        std::string conf =
            config_dir("h" + std::to_string(n++),
                       "mail_owner = daemon\nsetgid_group = mail\n" + std::string(c.extra));
        auto r = vorn_test::run_in_child([&] {
            // The namespace must be separate before the name is set, or the machine itself would
            // be renamed.
            if (unshare(CLONE_NEWUTS) < 0 ||
                sethostname(c.system_name, strlen(c.system_name)) < 0) {
                fprintf(stderr, "no private UTS namespace\n");
                _exit(95);
            }
            use_config(conf);
            mail_conf_read();
            CHILD_CHECK_STREQ(var_myhostname, c.myhostname);
            CHILD_CHECK_STREQ(var_mydomain, c.mydomain);
        });
        if (r.exited && r.status == 95)
            GTEST_SKIP() << "cannot make a private UTS namespace: skipped";
        EXPECT_TRUE(r.exited && r.status == 0) << c.system_name << ": " << r.output;
        // Compared in both directions: the warning has to appear for the short name and has to be
        // absent in the other rows.
        std::string warning = std::string("My hostname ") + c.system_name +
                              " is not a fully qualified name - set myhostname or mydomain in " +
                              conf + "/main.conf";
        EXPECT_EQ(has(r, warning), c.warns) << c.system_name << ": " << r.output;
    }
}

// With a service name set, front_client_restrictions is preferred over client_restrictions. An
// empty service value counts as not given and falls back to the general one, so the first row
// yields permit_mynetworks. Without a service name only the general parameter is involved.
TEST_F(MailParamsTest, ServiceSpecificRestrictions) {
    if (!debian_accounts_present())
        GTEST_SKIP() << "Debian accounts nobody/daemon/mail missing: skipped";
    struct {
        const char* service;
        const char* lines;
        const char* expect;
        const char* verbose_line;
    } cases[] = {
        {"front", "client_restrictions = permit_mynetworks\nfront_client_restrictions =\n",
         "permit_mynetworks",
         "mail_params_init: client_checks use $client_restrictions: permit_mynetworks"},
        {"front", "client_restrictions = permit_mynetworks\nfront_client_restrictions = reject\n",
         "reject", "mail_params_init: client_checks use $front_client_restrictions: reject"},
        {nullptr, "client_restrictions = permit\n", "permit", nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string conf =
            config_dir("s" + std::to_string(n++), std::string(kGoodConfig) + c.lines);
        auto r = vorn_test::run_in_child([&] {
            use_config(conf);
            // Must be set before the read, because the name of the service parameter is built from
            // it.
            service_name = c.service;
            // The line telling which parameter was chosen is expected only in verbose output; the
            // flag is cleared again to keep later output short.
            msg_verbose = 1;
            mail_conf_read();
            msg_verbose = 0;
            CHILD_CHECK_STREQ(var_client_checks, c.expect);
            VornString_Base out;
            get_xcfg_params_table(out);
            // The listing shows the parameter under its service name even in the first row, where
            // the value came from the general one.
            std::string row = std::string("\nPARAMETER: ") + (c.service ? "front_" : "") +
                              "client_restrictions\n";
            CHILD_CHECK(std::string(out.c_str()).find(row) != std::string::npos);
        });
        EXPECT_TRUE(r.exited && r.status == 0) << c.lines << r.output;
        if (c.verbose_line) {
            EXPECT_TRUE(has(r, c.verbose_line)) << r.output;
        }
    }
}

// The registry keeps pointers to the tables, not copies, so the tables and their variables are
// static. Each table has one row and an end row, which gives 25 distinct addresses holding 25
// distinct defaults.
TEST(XcfgParamsTest, RegistryIgnoresDuplicatesAndGrows) {
    auto r = vorn_test::run_in_child([] {
        static int ints[30];
        static CONFIG_INT_TABLE tables[25][2];
        for (int i = 0; i < 25; i++) {
            tables[i][0] = {"p", i, &ints[i], 0, 0};
            tables[i][1] = {nullptr, 0, nullptr, 0, 0};
        }
        // A null table is ignored and takes no slot.
        add_xcfg_params_table(XCFG_INT_TABLE, nullptr);
        CHILD_CHECK(var_config_table_index == 0);
        add_xcfg_params_table(XCFG_INT_TABLE, tables[0]);
        // Duplicates are recognised by address alone, so the different type code does not lead to
        // a second entry.
        add_xcfg_params_table(XCFG_STR_TABLE, tables[0]);  // same address, other code
        CHILD_CHECK(var_config_table_index == 1 && var_config_tables_count == 10);
        for (int i = 1; i < 25; i++) add_xcfg_params_table(XCFG_INT_TABLE, tables[i]);
        CHILD_CHECK(var_config_table_index == 25);
        // Capacity starts at 10 and ends at 30 for 25 tables, which fits growth in steps of ten;
        // doubling would have ended at 40.
        CHILD_CHECK(var_config_tables_count == 30);
        // The first unused slot must be zero after growth, not left with whatever the memory held.
        CHILD_CHECK(var_config_tables[25].type == 0 && var_config_tables[25].table == nullptr);
        // Growing must keep the earlier entries and their order, since the listing follows it.
        for (int i = 0; i < 25; i++) CHILD_CHECK(var_config_tables[i].table == tables[i]);

        // Changed after registration on purpose: the listing follows the row's pointer when it is
        // built, so it shows -5 and 7, while the defaults 0 and 24 come from the rows.
        ints[0] = -5;
        ints[24] = 7;
        VornString_Base out;
        get_xcfg_params_table(out);
        std::string text(out.c_str(), out.length());
        std::string block0 =
            "\nPARAMETER: p\n\tTYPE: INT\n\tVALUE: -5\n\tDEFAUT: 0\n\tMIN: 0\n\tMAX: 0\n";
        std::string block24 =
            "\nPARAMETER: p\n\tTYPE: INT\n\tVALUE: 7\n\tDEFAUT: 24\n\tMIN: 0\n\tMAX: 0\n";
        CHILD_CHECK(text.compare(0, block0.size(), block0) == 0);
        CHILD_CHECK(text.size() >= block24.size() &&
                    text.compare(text.size() - block24.size(), block24.size(), block24) == 0);
        size_t blocks = 0;
        // Moving one character past a match is enough to find the next block. The count shows that
        // the ignored duplicate was not listed.
        for (size_t at = 0; (at = text.find("\nPARAMETER: ", at)) != std::string::npos; at++)
            blocks++;
        CHILD_CHECK(blocks == 25);
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.output;
}

// Covers the listing of each table kind with hand-made rows and no configuration at all. The
// limits are printed but not applied: the null string is listed although its minimum length is 2.
TEST(XcfgParamsTest, EveryBlockKind) {
    auto r = vorn_test::run_in_child([] {
        static char* s = nullptr;
        static char* fn_s = nullptr;
        static int b = 1, t = 90;
        static CONFIG_STR_TABLE str[] = {{"s", "dflt", &s, 2, 9},
                                         {nullptr, nullptr, nullptr, 0, 0}};
        // The default function is null, and the listing still works because this kind prints no
        // default and has no reason to call it.
        static CONFIG_STR_FN_TABLE fn[] = {{"f", nullptr, &fn_s, 0, 3},
                                           {nullptr, nullptr, nullptr, 0, 0}};
        static CONFIG_BOOL_TABLE bools[] = {{"b", 0, &b}, {nullptr, 0, nullptr}};
        static CONFIG_TIME_TABLE times[] = {{"t", "1m", &t, 0, 600},
                                            {nullptr, nullptr, nullptr, 0, 0}};
        static int unknown_row = 0;
        add_xcfg_params_table(XCFG_STR_TABLE, str);
        // This pointer leads to an int, not to a table, so an unknown code must be passed over
        // without reading rows through it. The kinds registered after it must still be listed.
        add_xcfg_params_table(5, &unknown_row);  // unknown code: listed as nothing
        add_xcfg_params_table(XCFG_STR_FN_TABLE, fn);
        add_xcfg_params_table(XCFG_BOOL_TABLE, bools);
        add_xcfg_params_table(XCFG_TIME_TABLE, times);
        VornString_Base out;
        get_xcfg_params_table(out);
        const char* expect =
            "\nPARAMETER: s\n\tTYPE: STR\n\tVALUE: \n\tDEFAUT: dflt\n\tMINLEN: 2\n\tMAXLEN: 9\n"
            "\nPARAMETER: f\n\tTYPE: STR\n\tVALUE: \n\tMINLEN: 0\n\tMAXLEN: 3\n"
            "\nPARAMETER: b\n\tTYPE: BOOL\n\tVALUE: 1\n\tDEFAUT: 0\n"
            "\nPARAMETER: t\n\tTYPE: TIME\n\tVALUE: 90\n\tDEFAUT: 1m\n\tMIN: 0\n\tMAX: 600\n";
        // Comparing the whole text also fixes the order of the blocks and proves that nothing was
        // printed for the unknown code. Both null strings appear as empty values.
        CHILD_CHECK_STREQ(out.c_str(), expect);
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.output;
}

// The directory starts without vornlog.properties, so the first child shows that a missing logging
// file is fatal. The file is written afterwards for the second child, which makes the order of the
// two halves part of the test.
TEST_F(MailParamsTest, VornlogConfigurationFile) {
    std::string conf = config_dir("conf", "");
    auto r = vorn_test::run_in_child([&] {
        use_config(conf);
        vornlog_conf_suck();
    });
    EXPECT_TRUE(r.exited && r.status == 1) << r.output;
    EXPECT_TRUE(has(r, "cannot open vornlog configuration file: " + conf + "/vornlog.properties"))
        << r.output;

    std::string logfile = dir_ + "/vorn.log";
    // Sends the root logger to a file inside the temporary directory. The pattern writes just the
    // message and a line end, so the text can be searched for directly.
    write_file(conf + "/vornlog.properties",
               "log4j.rootLogger=INFO, F\n"
               "log4j.appender.F=org.apache.log4j.FileAppender\n"
               "log4j.appender.F.File=" +
                   logfile +
                   "\n"
                   "log4j.appender.F.layout=org.apache.log4j.PatternLayout\n"
                   "log4j.appender.F.layout.ConversionPattern=%m%n\n");
    r = vorn_test::run_in_child([&] {
        use_config(conf);
        vornlog_conf_suck();
        CHILD_CHECK(msg_log_opened == 1);
        // Logged after the set-up, so the message must travel through the configured appender. The
        // parent looks for it in the file once the child has ended.
        msg_warn("routed to %s", "the logger");
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.output;
    FILE* fp = fopen(logfile.c_str(), "r");
    ASSERT_NE(fp, nullptr) << "no log file written";
    // Pieces of up to 255 characters are joined in all, so a longer line would still be searched
    // as a whole.
    char line[256] = "";
    std::string all;
    while (fgets(line, sizeof(line), fp)) all += line;
    fclose(fp);
    EXPECT_NE(all.find("routed to the logger"), std::string::npos) << all;
}

}  // namespace
