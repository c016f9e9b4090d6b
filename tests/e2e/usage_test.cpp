// The usage texts of the installation programs: each names the program by
// the base name it was started under, as command-line programs do.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "common/shell_run.h"
#include "common/temp_path.h"

namespace {

using std::string;

TEST(ProgramUsage, NamesTheProgramByItsBaseName) {
    const vorn_test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    struct Case {
        const char* program;
        const char* args;      // what makes it print its usage
        const char* redirect;  // which stream carries the usage
        int status;
        const char* text;  // "%s" stands for the base name
    } cases[] = {
        {"master", "-x", "2>/dev/null", 255,
         "usage: %s [-c config_dir] [-e exit_time] [-D (debug)] [-t (test)] [-v]\n"},
        {"xps", "", "2>&1 >/dev/null", 2,
         "usage: %s [-v] [-t timeout] host:port COMMAND [message ...]\n"
         "(XCFG: the listing comes as several messages; they are printed joined)\n"},
        {"xas", "", "2>&1 >/dev/null", 2,
         "usage: %s [-X METHOD] [-H 'Name: value']... [-d data] [-i] [-t timeout] [-v] "
         "host:port URI\n"},
        {"vornmap", "", "2>&1 >/dev/null", 2,
         "usage: %s type:file            build the table from file\n"
         "       %s -q key type:file     print the value of key\n"
         "       %s -s type:file         list every key and value\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        // Started through a link of another name, by its full path.
        const string name = string("my-") + c.program;
        const string link = dir.file(name);
        ASSERT_EQ(symlink((string(VORN_BIN_DIR) + "/" + c.program).c_str(), link.c_str()), 0);
        const vorn_test::ShellRun r =
            vorn_test::run_shell("timeout 20 '" + link + "' " + c.args + " " + c.redirect);
        EXPECT_EQ(r.exit_status(), c.status);
        string want = c.text;
        for (size_t at; (at = want.find("%s")) != string::npos;) want.replace(at, 2, name);
        EXPECT_EQ(r.out, want);
    }
}

// --help of every installed program: a manual-style text on stdout (synopsis,
// name and purpose, options), nothing on stderr, status 0, and no
// configuration read (none exists where they run).
TEST(ProgramUsage, HelpOfEveryProgram) {
    const vorn_test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    for (const char* program : {"master", "echod", "proxymap", "xasd", "xpsd", "xps", "xas",
                                "vornmap", "vornctl", "letterkit"}) {
        SCOPED_TRACE(program);
        const vorn_test::ShellRun r = vorn_test::run_shell(
            "cd '" + dir.path() + "' && MAIL_CONFIG='" + dir.path() + "/none' timeout 20 '" +
            VORN_BIN_DIR + "/" + program + "' --help 2>" + dir.file("err"));
        EXPECT_EQ(r.exit_status(), 0);
        const string name = program;
        EXPECT_EQ(r.out.rfind("usage: " + name + " ", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("\n\n" + name + " - "), string::npos) << r.out;
        EXPECT_NE(r.out.find("options"), string::npos) << r.out;
        EXPECT_NE(r.out.find("\n  --help "), string::npos) << r.out;
        EXPECT_EQ(vorn_test::run_shell("cat '" + dir.file("err") + "'").out, "");
    }
}

}  // namespace
