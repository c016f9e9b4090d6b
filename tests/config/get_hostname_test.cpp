// Tests for get_hostname: the name is validated once and cached. The system
// name is set in a private UTS namespace of a forked child.

#include "config/get_hostname.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "common/forked_check.h"

using namespace vorn;

namespace {

// In the child: give it a host name of its own, or end with status 95.
void set_own_hostname(const char* name) {
    if (unshare(CLONE_NEWUTS) < 0 || sethostname(name, strlen(name)) < 0) {
        fprintf(stderr, "no private UTS namespace\n");
        _exit(95);
    }
}

TEST(GetHostnameTest, ValidNameIsCached) {
    SKIP_UNLESS_ROOT();
    auto r = vorn_test::run_in_child([] {
        set_own_hostname("first.example");
        const char* name = get_hostname();
        CHILD_CHECK_STREQ(name, "first.example");
        CHILD_CHECK(sethostname("second.example", 14) == 0);
        CHILD_CHECK(get_hostname() == name);
        CHILD_CHECK_STREQ(get_hostname(), "first.example");
    });
    if (r.exited && r.status == 95) GTEST_SKIP() << "cannot make a private UTS namespace: skipped";
    EXPECT_TRUE(r.exited && r.status == 0) << r.output;
}

TEST(GetHostnameTest, InvalidSystemNameIsFatal) {
    SKIP_UNLESS_ROOT();
    auto r = vorn_test::run_in_child([] {
        set_own_hostname("bad name");
        get_hostname();
    });
    if (r.exited && r.status == 95) GTEST_SKIP() << "cannot make a private UTS namespace: skipped";
    EXPECT_TRUE(r.exited && r.status == 1) << r.output;
    EXPECT_NE(r.output.find(
                  vorn_test::msg_line("valid_hostname: invalid character 32(decimal): bad name")),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(vorn_test::msg_line("unable to use my own hostname")),
              std::string::npos)
        << r.output;
}

}  // namespace
