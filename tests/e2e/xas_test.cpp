// xasd through the real master: the default servlet and the example
// application answer a front end written in Python from the packet table
// alone (tests/e2e/xasp_frontend.py), so the wire format is checked
// independently of our packet code; the xas client program against the
// same service; the access restriction; fatal module configurations.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "xasd_fixture.h"

namespace vorn_e2e {
namespace {

using std::string;
using std::to_string;

// Starts a real master with xasd and checks what its clients receive, once through the Python
// front end and once through the xas program. The fixture's start writes the servlet modules and
// mappings into the configuration, then a command runs against the chosen port and its status and
// output are compared. Refusals and configuration errors are also looked up in the log, by
// polling, since the service writes them on its own time. The last test builds its own
// installations, because there xasd is expected to fail.
const char kPython[] = "/usr/bin/python3";

class XasdTest : public XasdFixture {
  protected:
    // By default the example application is loaded and mapped to /form, and other paths are left
    // to the default servlet. Tests that pass just extra settings get this setup.
    bool start(const string& extra, const string& modules = formapp(),
               const string& mappings = "/form = formapp") {
        return XasdFixture::start(extra, modules, mappings);
    }
    // Each scenario is a separate run of the script. It succeeds with status 0 and the single line
    // "ok"; a Python traceback would be part of the output through the redirection.
    Outcome frontend(const string& scenario) {
        return run_cmd(string(kPython) + " " + VORN_SOURCE_DIR + "/tests/e2e/xasp_frontend.py " +
                       "127.0.0.1 " + to_string(port) + " " + scenario + " 2>&1");
    }
    string xas(const string& args) { return string(VORN_BIN_DIR) + "/xas " + args; }
};

TEST_F(XasdTest, IndependentFrontEndSeesTheWireFormat) {
    if (access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is not installed";
    ASSERT_TRUE(start("")) << inst.log();
    // All scenarios use the same running service, so one that upset it, such as the broken head in
    // the last place, would not disturb those before it.
    for (const char* scenario :
         {"default_page", "form_get", "form_post", "unread_body", "broken_head"}) {
        Outcome r = frontend(scenario);
        EXPECT_EQ(r.status, 0) << scenario << ":\n" << r.out << inst.log();
        EXPECT_EQ(r.out, "ok\n") << scenario;
    }
    // The broken header phase was reported, not passed over.
    EXPECT_NE(inst.count_in_log("Exception: protocol expected XASP_VALUE"), 0) << inst.log();
}

TEST_F(XasdTest, ClientProgramAgainstTheService) {
    ASSERT_TRUE(start("")) << inst.log();
    const string target = "127.0.0.1:" + to_string(port);

    // The option -i adds the response head to the output, which the status line and header checks
    // need. The quotes keep the shell from treating the question mark as a pattern.
    Outcome page = run_cmd(xas("-i " + target + " '/a?x=1'"));
    EXPECT_EQ(page.status, 0) << page.out;
    EXPECT_EQ(page.out.rfind("HTTP/1.1 200 OK", 0), 0u) << page.out;
    EXPECT_NE(page.out.find("fdaf: 3223432"), string::npos) << page.out;
    EXPECT_NE(page.out.find("<h1>Hello World!</h1>"), string::npos) << page.out;

    // The value passes through two steps: %3Ci%3E is decoded to <i> by the form parser, then
    // escaped to &lt;i&gt; in the page. Missing either step changes the table row.
    Outcome post =
        run_cmd(xas("-X POST -H 'Content-Type: application/x-www-form-urlencoded' "
                    "-d 'name=%3Ci%3Eme%3C%2Fi%3E&colour=blue' " +
                    target + " /form"));
    EXPECT_EQ(post.status, 0) << post.out;
    EXPECT_NE(post.out.find("<tr><th>colour</th><td>blue</td></tr>"), string::npos) << post.out;
    EXPECT_NE(post.out.find("<tr><th>name</th><td>&lt;i&gt;me&lt;/i&gt;</td></tr>"), string::npos)
        << post.out;

    // The trailing slash tests that the mapping for /form also covers paths below it.
    Outcome form = run_cmd(xas(target + " /form/"));
    EXPECT_EQ(form.status, 0) << form.out;
    EXPECT_NE(form.out.find("accept-charset=\"UTF-8\""), string::npos) << form.out;
}

TEST_F(XasdTest, ClientsOutsideMynetworksGetNothing) {
    if (access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is not installed";
    // main.conf keeps the last of repeated names.
    ASSERT_TRUE(start("mynetworks = 127.0.0.2/32\n")) << inst.log();
    Outcome r = frontend("form_get");
    // The front end must fail and name the connection, so a client outside the permitted network
    // sees a lost connection and not an error page.
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("connection"), string::npos) << r.out;
    EXPECT_TRUE(wait_until([&] { return inst.count_in_log("access denied from") > 0; }, 5000))
        << inst.log();
}

TEST_F(XasdTest, BadModuleConfigurationEndsTheServiceNamingTheParameter) {
    struct Case {
        string modules, mappings, message;
    } cases[] = {
        {"/nonexistent/app.so", "",
         "xasd_servlet_modules: cannot load servlet module: /nonexistent/app.so: cannot "
         "open shared object file: No such file or directory"},
        {"", "/x = nope", "xasd_servlet_mappings: unknown servlet handler \"nope\" for \"/x\""},
    };
    for (const Case& c : cases) {
        // Each case needs a new Installation, because the log is searched for the message and must
        // not hold lines from the previous case.
        Installation fresh;
        // The link makes xasd available in the installation's program directory and has to exist
        // before the master starts.
        symlink((string(VORN_BIN_DIR) + "/xasd").c_str(), (fresh.bin + "/xasd").c_str());
        fresh.set_main_conf("xasd_servlet_modules = " + c.modules +
                            "\nxasd_servlet_mappings = " + c.mappings + "\n");
        const int p = free_port();
        fresh.set_master_conf("127.0.0.1:" + to_string(p) + " inet n - n - 2 xasd -n xasd\n");
        // The master itself starts, since the servlet parameters are examined by the service
        // process and not by the master.
        ASSERT_TRUE(fresh.start()) << fresh.log();
        // The service process starts on the first connection, and ends at once.
        int fd = connect_tcp(p);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(wait_until([&] { return fresh.count_in_log(c.message) > 0; }, 5000))
            << c.message << "\n"
            << fresh.log();
        close(fd);
    }
}

}  // namespace
}  // namespace vorn_e2e
