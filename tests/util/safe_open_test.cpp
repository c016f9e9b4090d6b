// Tests for safe_open: link refusals, creation with owner change, O_TRUNC
// applied only after the checks.

#include "util/safe_open.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "common/forked_check.h"
#include "util/vstream.h"
#include "util/vstring.h"

using namespace vorn;

// safe_open() compares the open file with what the path names right after
// the open. To replace the file exactly in that window, the test binary
// interposes lstat(): when armed, it runs the swap once, then the real call.
static std::function<void()> before_next_lstat;

// C linkage and the same name make calls to lstat resolve to this definition in the executable.
// While no swap is armed, each call goes straight through to the library.
extern "C" int lstat(const char* path, struct stat* st) noexcept {
    using lstat_fn = int (*)(const char*, struct stat*);
    // RTLD_NEXT finds the next definition after this one, the C library's. The static is
    // initialized on the first call, so the lookup happens once.
    static lstat_fn real_lstat = (lstat_fn)dlsym(RTLD_NEXT, "lstat");
    if (before_next_lstat) {
        // The hook is copied and cleared before it runs. An lstat made inside the swap then cannot
        // start it again, and an empty hook afterwards tells the test that the swap took place.
        std::function<void()> swap = before_next_lstat;
        before_next_lstat = nullptr;
        swap();
    }
    return real_lstat(path, st);
}

namespace {

// Gives each test a fresh directory and its own buffer for the reason text, so files and messages
// from one test cannot affect another.
class SafeOpenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Has to be a writable array, since mkdtemp replaces the six X characters in place.
        char tmpl[] = "/tmp/safe_open_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        why_ = vstring_alloc(10);
    }
    void TearDown() override {
        vstring_free(why_);
        // The removal is recursive because tests leave links, a FIFO and nested directories
        // behind.
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string path(const char* name) const { return dir_ + "/" + name; }
    void write_file(const std::string& p, const char* text) const {
        FILE* fp = fopen(p.c_str(), "w");
        ASSERT_NE(fp, nullptr);
        fputs(text, fp);
        fclose(fp);
    }
    // Returns -1 when stat fails, so a missing file cannot pass for an empty one.
    static off_t size_of(const std::string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
    }

    std::string dir_;
    VSTRING* why_ = nullptr;
};

TEST_F(SafeOpenTest, OpensPlainFileAndReportsStatus) {
    write_file(path("plain"), "data");
    struct stat st;
    // The tests that expect no change of owner pass -1 for both ids, the value that chown takes as
    // leave unchanged.
    VSTREAM* fp = safe_open(path("plain").c_str(), O_RDONLY, 0, &st, (uid_t)-1, (gid_t)-1, why_);
    ASSERT_NE(fp, nullptr) << vstring_str(why_);
    EXPECT_EQ(st.st_size, 4);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(vstream_fclose(fp), 0);
}

TEST_F(SafeOpenTest, RefusesFileWithTwoHardLinks) {
    write_file(path("one"), "data");
    ASSERT_EQ(link(path("one").c_str(), path("two").c_str()), 0);
    // Cleared first so that a stale EPERM from an earlier call cannot satisfy the check below.
    errno = 0;
    VSTREAM* fp = safe_open(path("one").c_str(), O_RDONLY, 0, nullptr, (uid_t)-1, (gid_t)-1, why_);
    EXPECT_EQ(fp, nullptr);
    EXPECT_EQ(errno, EPERM);
    EXPECT_STREQ(vstring_str(why_), "file has 2 hard links");
}

TEST_F(SafeOpenTest, TruncatesOnlyAfterTheChecksPass) {
    // A refused hard link must leave the target's content alone.
    write_file(path("victim"), "precious");
    // Both names share one inode, so truncation through alias would show in the size of victim,
    // which must stay at the 8 bytes of "precious".
    ASSERT_EQ(link(path("victim").c_str(), path("alias").c_str()), 0);
    VSTREAM* fp = safe_open(path("alias").c_str(), O_WRONLY | O_TRUNC, 0, nullptr, (uid_t)-1,
                            (gid_t)-1, why_);
    EXPECT_EQ(fp, nullptr);
    EXPECT_STREQ(vstring_str(why_), "file has 2 hard links");
    EXPECT_EQ(size_of(path("victim")), 8);

    // An accepted file is truncated, and the status reflects it.
    write_file(path("log"), "old content");
    struct stat st;
    fp = safe_open(path("log").c_str(), O_WRONLY | O_TRUNC, 0, &st, (uid_t)-1, (gid_t)-1, why_);
    ASSERT_NE(fp, nullptr) << vstring_str(why_);
    // The file held 11 bytes before the call. A status taken before the truncation and not
    // refreshed would still report 11.
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(size_of(path("log")), 0);
    vstream_fclose(fp);
}

TEST_F(SafeOpenTest, SymbolicLinkAcceptedOnlyWhenRootOwnsIt) {
    SKIP_UNLESS_ROOT();
    struct passwd* pw = getpwnam("nobody");
    if (pw == nullptr) GTEST_SKIP() << "no account nobody: skipped";
    write_file(path("target"), "data");
    ASSERT_EQ(symlink(path("target").c_str(), path("root_link").c_str()), 0);
    ASSERT_EQ(symlink(path("target").c_str(), path("user_link").c_str()), 0);
    // lchown changes the link itself, where chown would follow it and change the target. The two
    // links now differ in owner alone, so the different outcomes below must come from that.
    ASSERT_EQ(lchown(path("user_link").c_str(), pw->pw_uid, pw->pw_gid), 0);

    VSTREAM* fp =
        safe_open(path("root_link").c_str(), O_RDONLY, 0, nullptr, (uid_t)-1, (gid_t)-1, why_);
    ASSERT_NE(fp, nullptr) << vstring_str(why_);
    vstream_fclose(fp);

    errno = 0;
    fp = safe_open(path("user_link").c_str(), O_RDONLY, 0, nullptr, (uid_t)-1, (gid_t)-1, why_);
    EXPECT_EQ(fp, nullptr);
    EXPECT_EQ(errno, EPERM);
    EXPECT_STREQ(vstring_str(why_), "file is a symbolic link");
}

TEST_F(SafeOpenTest, RefusesDirectory) {
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    // On file systems that count subdirectories as links, the inner directory raises the count of
    // sub to 3. The directory check therefore has to come before the hard link check, or the
    // reason would speak of hard links.
    ASSERT_EQ(mkdir(path("sub/inner").c_str(), 0755), 0);  // three links now
    errno = 0;
    VSTREAM* fp = safe_open(path("sub").c_str(), O_RDONLY, 0, nullptr, (uid_t)-1, (gid_t)-1, why_);
    EXPECT_EQ(fp, nullptr);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_STREQ(vstring_str(why_), "file is a directory");
}

// What the path names is checked before it is opened: a FIFO behind a link
// that root did not plant is refused without being opened (opening it for
// reading would wait for a writer), and one opened directly does not block.
// Each case runs in a child that is killed after 5 seconds.
TEST_F(SafeOpenTest, ChecksBeforeOpeningAndNeverBlocks) {
    SKIP_UNLESS_ROOT();
    struct passwd* pw = getpwnam("nobody");
    if (pw == nullptr) GTEST_SKIP() << "no account nobody: skipped";
    const std::string fifo = path("fifo"), link = path("fifo_link");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), pw->pw_uid, pw->pw_gid), 0);
    // The FIFO itself is the same in both cases; what differs is whether the path reaches it
    // through a link owned by nobody.
    struct Case {
        std::string path;
        const char* why;  // null: opened
    } cases[] = {
        {link, "file is a symbolic link"},
        {fifo, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        vorn_test::ChildResult r = vorn_test::run_in_child(
            [&] {
                VSTRING* why = vstring_alloc(10);
                VSTREAM* fp =
                    safe_open(c.path.c_str(), O_RDONLY, 0, nullptr, (uid_t)-1, (gid_t)-1, why);
                if (c.why) {
                    CHILD_CHECK(fp == nullptr);
                    CHILD_CHECK(errno == EPERM);
                    CHILD_CHECK_STREQ(vstring_str(why), c.why);
                } else {
                    // There is no writer on this FIFO, so a plain read-only open would wait. The
                    // open has to be non-blocking, and the flag has to be cleared again before the
                    // stream is returned.
                    CHILD_CHECK(fp != nullptr);
                    // The caller gets the blocking descriptor it asked for.
                    CHILD_CHECK((fcntl(vstream_fileno(fp), F_GETFL) & O_NONBLOCK) == 0);
                    vstream_fclose(fp);
                }
            },
            5);
        // The two checks separate the failures: a child killed for hanging has not exited, while a
        // failed check inside it shows up as a nonzero status.
        EXPECT_TRUE(r.exited) << "killed by signal " << r.signal << ": " << r.output;
        EXPECT_EQ(r.status, 0) << r.output;
    }
}

TEST_F(SafeOpenTest, RefusesFileReplacedAfterOpen) {
    write_file(path("file"), "original");
    write_file(path("other"), "planted");
    std::string file = path("file"), other = path("other");
    // rename puts the other file in place in one step: the open descriptor still refers to
    // "original" while the path now names "planted". The lambda holds references to local strings,
    // so it must have run before this test returns.
    before_next_lstat = [&] { ASSERT_EQ(rename(other.c_str(), file.c_str()), 0); };
    errno = 0;
    VSTREAM* fp = safe_open(file.c_str(), O_RDONLY, 0, nullptr, (uid_t)-1, (gid_t)-1, why_);
    EXPECT_EQ(fp, nullptr);
    EXPECT_EQ(errno, EPERM);
    EXPECT_STREQ(vstring_str(why_), "file status changed unexpectedly");
    EXPECT_FALSE(before_next_lstat) << "the swap did not run";

    // The file is now gone when lstat looks. The caller still gets EPERM, and the lstat error
    // appears only in the reason text.
    before_next_lstat = [&] { ASSERT_EQ(unlink(file.c_str()), 0); };
    errno = 0;
    fp = safe_open(file.c_str(), O_RDONLY, 0, nullptr, (uid_t)-1, (gid_t)-1, why_);
    EXPECT_EQ(fp, nullptr);
    EXPECT_EQ(errno, EPERM);
    EXPECT_STREQ(vstring_str(why_), "file status changed unexpectedly: No such file or directory");
}

// An ordinary open failure keeps its own errno, here ENOENT, in contrast to the EPERM of the
// refusals.
TEST_F(SafeOpenTest, MissingFileWithoutCreate) {
    errno = 0;
    VSTREAM* fp =
        safe_open(path("absent").c_str(), O_RDONLY, 0, nullptr, (uid_t)-1, (gid_t)-1, why_);
    EXPECT_EQ(fp, nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_STREQ(vstring_str(why_), "cannot open file: No such file or directory");
}

// Needs root because giving a file to another user is a privileged operation.
TEST_F(SafeOpenTest, CreateChangesOwner) {
    SKIP_UNLESS_ROOT();
    struct passwd* pw = getpwnam("nobody");
    if (pw == nullptr) GTEST_SKIP() << "no account nobody: skipped";
    struct stat st;
    VSTREAM* fp =
        safe_open(path("new").c_str(), O_WRONLY | O_CREAT, 0640, &st, pw->pw_uid, pw->pw_gid, why_);
    ASSERT_NE(fp, nullptr) << vstring_str(why_);
    vstream_fclose(fp);
    struct stat disk;
    // No swap is armed here, so this is a plain lstat of the name on disk.
    ASSERT_EQ(lstat(path("new").c_str(), &disk), 0);
    EXPECT_EQ(disk.st_uid, pw->pw_uid);
    EXPECT_EQ(disk.st_gid, pw->pw_gid);
    // The mask removes the file type bits. The usual umask of 022 takes nothing from 0640, so the
    // full mode must appear.
    EXPECT_EQ(disk.st_mode & 07777, 0640u);
    // Equal inode numbers tie the status reported by safe_open to the file that the path names.
    EXPECT_EQ(st.st_ino, disk.st_ino);
}

TEST_F(SafeOpenTest, CreateOpensExistingFileUnchanged) {
    write_file(path("existing"), "keep");
    struct stat before;
    ASSERT_EQ(stat(path("existing").c_str(), &before), 0);
    // The owner arguments are meant for a newly created file. This one exists already, so 12345
    // must not be applied, and its 4 bytes must survive O_CREAT.
    VSTREAM* fp =
        safe_open(path("existing").c_str(), O_RDWR | O_CREAT, 0600, nullptr, 12345, 12345, why_);
    ASSERT_NE(fp, nullptr) << vstring_str(why_);
    vstream_fclose(fp);
    struct stat after;
    ASSERT_EQ(stat(path("existing").c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_size, 4);
}

TEST_F(SafeOpenTest, ExclusiveCreateRefusesExistingFile) {
    write_file(path("taken"), "x");
    errno = 0;
    VSTREAM* fp = safe_open(path("taken").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600, nullptr,
                            (uid_t)-1, (gid_t)-1, why_);
    EXPECT_EQ(fp, nullptr);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_STREQ(vstring_str(why_), "cannot create file exclusively: File exists");
}

TEST_F(SafeOpenTest, CreateThroughDanglingSymlinkFails) {
    // O_CREAT must not create the target of a planted link.
    ASSERT_EQ(symlink(path("elsewhere").c_str(), path("dangling").c_str()), 0);
    VSTREAM* fp = safe_open(path("dangling").c_str(), O_WRONLY | O_CREAT, 0600, nullptr, (uid_t)-1,
                            (gid_t)-1, why_);
    EXPECT_EQ(fp, nullptr);
    // A plain open with O_CREAT follows a dangling link and creates its target. The access call
    // fails as long as nothing was created there.
    EXPECT_EQ(access(path("elsewhere").c_str(), F_OK), -1);
}

// O_EXCL without O_CREAT is treated as a programming error, not as a refusal: the call aborts the
// process, so it has to run in a child.
TEST_F(SafeOpenTest, ExclWithoutCreatPanics) {
    auto r = vorn_test::run_in_child([&] {
        safe_open(path("x").c_str(), O_RDONLY | O_EXCL, 0, nullptr, (uid_t)-1, (gid_t)-1, why_);
    });
    EXPECT_EQ(r.signal, SIGABRT);
    EXPECT_NE(r.output.find(vorn_test::msg_line("safe_open: O_EXCL flag without O_CREAT flag")),
              std::string::npos)
        << r.output;
}

}  // namespace
