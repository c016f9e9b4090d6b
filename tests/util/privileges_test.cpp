// Tests for set_ugid, set_eugid, unsafe and safe_getenv. Every identity
// change happens in a forked child; the test process keeps its ids.

#include <errno.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "common/forked_check.h"
#include "util/safe.h"
#include "util/set_ugid.h"

using namespace vorn;

namespace {

// Filled by find_nobody, and read by the tests only after it returns true. Both ids are then
// nonzero.
struct Account {
    uid_t uid;
    gid_t gid;
};

// nobody exists on every Debian system; its ids are unprivileged.
bool find_nobody(Account* acct) {
    // A missing account and one with uid 0 or gid 0 are refused alike, because a switch to id 0
    // would compare root with root and prove nothing. On a false return acct stays unwritten, so
    // callers must skip before reading it.
    struct passwd* pw = getpwnam("nobody");
    if (pw == nullptr || pw->pw_uid == 0 || pw->pw_gid == 0) return false;
    acct->uid = pw->pw_uid;
    acct->gid = pw->pw_gid;
    return true;
}

// True when the supplementary list is exactly the one given group. getgroups returns -1 if the
// process has more than 64 groups, which fails n == 1 as well, and groups[0] is read only once n
// is known to be 1.
bool only_group(gid_t gid) {
    gid_t groups[64];
    int n = getgroups(64, groups);
    return n == 1 && groups[0] == gid;
}

TEST(PrivilegesTest, SetEugidAndBack) {
    SKIP_UNLESS_ROOT();
    Account nobody;
    if (!find_nobody(&nobody)) GTEST_SKIP() << "no unprivileged account nobody: skipped";
    auto r = vorn_test::run_in_child([&] {
        // An arbitrary marker value: finding it again afterwards shows that set_eugid leaves the
        // caller's errno alone.
        errno = 1234;
        set_eugid(nobody.uid, nobody.gid);
        CHILD_CHECK(errno == 1234);
        CHILD_CHECK(geteuid() == nobody.uid && getegid() == nobody.gid);
        // The real ids stay 0 here, which is what lets the second set_eugid return to root.
        CHILD_CHECK(getuid() == 0 && getgid() == 0);
        CHILD_CHECK(only_group(nobody.gid));
        CHILD_CHECK(unsafe() == 1);

        // Back to root: effective ids only, regaining root first.
        set_eugid(0, 0);
        CHILD_CHECK(geteuid() == 0 && getegid() == 0);
        // The group list has to follow the switch back too; nobody's group must not linger in a
        // root process.
        CHILD_CHECK(only_group(0));
        CHILD_CHECK(unsafe() == 0);
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.output;
}

TEST(PrivilegesTest, SetUgidIsPermanent) {
    SKIP_UNLESS_ROOT();
    Account nobody;
    if (!find_nobody(&nobody)) GTEST_SKIP() << "no unprivileged account nobody: skipped";
    auto r = vorn_test::run_in_child([&] {
        // From an effective-only switch: set_ugid regains root first.
        set_eugid(nobody.uid, nobody.gid);
        errno = 4321;
        set_ugid(nobody.uid, nobody.gid);
        CHILD_CHECK(errno == 4321);
        uid_t ruid, euid, suid;
        gid_t rgid, egid, sgid;
        // getresuid and getresgid also show the saved ids, which getuid and geteuid cannot. A
        // saved uid left at 0 would let the process become root again.
        CHILD_CHECK(getresuid(&ruid, &euid, &suid) == 0);
        CHILD_CHECK(getresgid(&rgid, &egid, &sgid) == 0);
        CHILD_CHECK(ruid == nobody.uid && euid == nobody.uid && suid == nobody.uid);
        CHILD_CHECK(rgid == nobody.gid && egid == nobody.gid && sgid == nobody.gid);
        CHILD_CHECK(only_group(nobody.gid));
        CHILD_CHECK(seteuid(0) < 0);
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.output;
}

TEST(PrivilegesTest, RefusedSwitchesAreFatal) {
    SKIP_UNLESS_ROOT();
    Account nobody;
    if (!find_nobody(&nobody)) GTEST_SKIP() << "no unprivileged account nobody: skipped";
    struct {
        const char* name;
        void (*after_drop)();
        const char* message;
    } cases[] = {
        {"set_ugid", [] { set_ugid(0, 0); }, "seteuid(0): Operation not permitted"},
        {"set_eugid", [] { set_eugid(1, 1); }, "set_eugid: seteuid(0): Operation not permitted"},
    };
    for (const auto& c : cases) {
        auto r = vorn_test::run_in_child([&] {
            // Groups go first and the uid last, since after setuid the process lacks the privilege
            // for the other two. Status 96 keeps a failed setup apart from the expected status 1.
            if (setgroups(1, &nobody.gid) < 0 || setgid(nobody.gid) < 0 || setuid(nobody.uid) < 0)
                _exit(96);
            // This call is expected to end the child with status 1. If it returns, the child exits
            // with 0 and the parent's check fails.
            c.after_drop();
            _exit(0);
        });
        EXPECT_TRUE(r.exited && r.status == 1) << c.name << ": " << r.output;
        EXPECT_NE(r.output.find(vorn_test::msg_line(c.message)), std::string::npos)
            << c.name << ": " << r.output;
    }
}

TEST(PrivilegesTest, SafeGetenvRefusesInSetidProcess) {
    SKIP_UNLESS_ROOT();
    struct group* gr = getgrnam("mail");
    gid_t other = gr != nullptr ? gr->gr_gid : 8;
    // Set before the fork so that the child inherits it; the parent removes it again after the
    // child has ended.
    ASSERT_EQ(setenv("VORN_SAFE_TEST", "value", 1), 0);
    auto r = vorn_test::run_in_child([&] {
        CHILD_CHECK(unsafe() == 0);
        CHILD_CHECK_STREQ(safe_getenv("VORN_SAFE_TEST"), "value");

        // Differing real and effective group ids: a set-group-id process.
        CHILD_CHECK(setegid(other) == 0);
        CHILD_CHECK(unsafe() == 1);
        CHILD_CHECK(safe_getenv("VORN_SAFE_TEST") == nullptr);
        CHILD_CHECK(safe_getenv("PATH") == nullptr);
        // Plain getenv still finds the variable, so the null above comes from the refusal and not
        // from a missing entry.
        CHILD_CHECK(getenv("VORN_SAFE_TEST") != nullptr);

        // Equal group ids are restored before the uid is touched, so that the next unsafe() result
        // can come from the user ids alone.
        CHILD_CHECK(setegid(0) == 0);
        CHILD_CHECK(unsafe() == 0);

        // Differing user ids count as well.
        CHILD_CHECK(seteuid(1) == 0);
        CHILD_CHECK(unsafe() == 1);
        CHILD_CHECK(safe_getenv("VORN_SAFE_TEST") == nullptr);
    });
    unsetenv("VORN_SAFE_TEST");
    EXPECT_TRUE(r.exited && r.status == 0) << r.output;
}

}  // namespace
