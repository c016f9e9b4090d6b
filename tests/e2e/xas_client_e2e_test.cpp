// The xas client program against xasd run by the real master, beyond the
// page and form cases of xas_test.cpp: a request body of many chunks paced
// on the service's acknowledgements, and the exit status and reason when
// the service refuses the client or is not there.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "xasd_fixture.h"

namespace vorn_e2e {
namespace {

using std::string;
using std::to_string;

// The value of the first "Name: value" line of a printed head, or "".
string header_of(const string& out, const string& name) {
    const string key = "\n" + name + ": ";
    const size_t at = out.find(key);
    if (at == string::npos) return "";
    const size_t start = at + key.size();
    return out.substr(start, out.find('\n', start) - start);
}

class XasClientE2eTest : public XasdFixture {
  protected:
    bool start(const string& extra = "") {
        return XasdFixture::start(extra, formapp(), "/form=formapp");
    }
    // stdout and stderr together.
    string xas(const string& args) { return string(VORN_BIN_DIR) + "/xas -t 10 " + args + " 2>&1"; }
    string target() const { return "127.0.0.1:" + to_string(port); }
};

TEST_F(XasClientE2eTest, BodyOfManyChunksIsPacedAndAnswered) {
    ASSERT_TRUE(start()) << inst.log();
    // 30,011 bytes: eight packets of at most 4,092, the first two sent
    // unprompted, every later one after an acknowledgement from xasd.
    const string big(30000, 'z');
    Outcome r = run_cmd(xas("-i -d 'big=" + big + "&end=yes' " + target() + " /form"));
    ASSERT_EQ(r.status, 0) << r.out.substr(0, 400) << inst.log();
    EXPECT_EQ(r.out.rfind("HTTP/1.1 200 OK\n", 0), 0u) << r.out.substr(0, 400);
    EXPECT_NE(r.out.find("<tr><th>big</th><td>" + big + "</td></tr>"), string::npos)
        << r.out.substr(0, 400);
    EXPECT_NE(r.out.find("<tr><th>end</th><td>yes</td></tr>"), string::npos)
        << r.out.substr(0, 400);
    // The client checks the body against its Content-Length (else status
    // 2); the printed body has that length as well.
    const size_t blank = r.out.find("\n\n");
    ASSERT_NE(blank, string::npos);
    EXPECT_EQ(header_of(r.out, "Content-Length"), to_string(r.out.size() - blank - 2));
}

TEST_F(XasClientE2eTest, RefusedClientIsABrokenExchange) {
    // main.conf keeps the last of repeated names: loopback is not mynetworks.
    ASSERT_TRUE(start("mynetworks = 127.0.0.2/32\n")) << inst.log();
    Outcome r = run_cmd(xas(target() + " /"));
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(r.out, "xas: exchange with " + target() + " failed: lost connection\n");
}

TEST_F(XasClientE2eTest, ServiceGoneMeansStatusTwo) {
    ASSERT_TRUE(start()) << inst.log();
    inst.stop();
    Outcome r = run_cmd(xas(target() + " /"));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "xas: cannot connect to " + target() + ": Connection refused\n");
}

}  // namespace
}  // namespace vorn_e2e
