// The demo installation's socket directories: private/ (where proxymap's
// world-writable socket lives) is reachable by the mail owner only.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <string>

#include "common/shell_run.h"
#include "common/temp_path.h"
#include "master_helper.h"

namespace vorn_e2e {
namespace {

// Runs the set-up script on an empty temporary directory and checks what it left there, so the
// script itself is under test.
TEST(DemoDirs, PrivateIsForTheMailOwnerOnly) {
    if (!is_root()) GTEST_SKIP() << "needs root to give the directories to the mail owner";
    struct passwd* owner = getpwnam("daemon");
    ASSERT_NE(owner, nullptr);
    vorn_test::TempDir run;
    ASSERT_FALSE(run.path().empty());
    vorn_test::ShellRun r = vorn_test::run_shell(std::string(VORN_SOURCE_DIR) +
                                                 "/scripts/demo_dirs " + run.path() + " daemon");
    ASSERT_EQ(r.exit_status(), 0) << r.out;
    struct Case {
        const char* dir;
        mode_t mode;
    } cases[] = {{"private", 0700}, {"public", 0755}};
    // Both directories must belong to the mail owner; only their modes differ.
    for (const Case& c : cases) {
        struct stat st;
        // An ASSERT, because the checks below would read an unset st if stat failed.
        ASSERT_EQ(stat(run.file(c.dir).c_str(), &st), 0) << c.dir;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.dir;
        // The mask keeps the set-id and sticky bits as well, so an extra one fails the comparison.
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.dir;
        EXPECT_EQ(st.st_uid, owner->pw_uid) << c.dir;
    }
}

}  // namespace
}  // namespace vorn_e2e
