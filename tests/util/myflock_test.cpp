// Tests for myflock (both styles) and open_lock against locks held by
// another process.

#include "util/myflock.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/forked_check.h"
#include "util/vstream.h"
#include "util/vstring.h"

using namespace vorn;

namespace {

// A child process that takes a lock on a file and holds it until told to
// release; flock and fcntl locks are both per process, so a conflict needs
// a second process.
class LockHolder {
  public:
    // The child reports on ready_ and then waits on release_. The constructor returns only after
    // the child has tried for the lock, so locked() is final from then on; a failed pipe or fork
    // leaves it false.
    LockHolder(const std::string& path, int style, int op) {
        if (pipe(ready_) < 0 || pipe(release_) < 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready_[0]);
            // If the child kept its own copy of this write end, its read below would never see end
            // of file.
            close(release_[1]);
            // Ends the child after 30 seconds if the test never releases it.
            alarm(30);
            // Opened here rather than shared with the parent, because flock locks belong to the
            // open file description.
            int fd = open(path.c_str(), O_RDWR);
            char ok = (fd >= 0 && myflock(fd, style, op) == 0) ? 'y' : 'n';
            (void)!write(ready_[1], &ok, 1);
            char c;
            (void)!read(release_[0], &c, 1);
            _exit(0);
        }
        // With the parent's copy closed, a child that dies before reporting gives end of file here
        // instead of a hang.
        close(ready_[1]);
        close(release_[0]);
        char ok = 0;
        locked_ = read(ready_[0], &ok, 1) == 1 && ok == 'y';
    }
    ~LockHolder() { release(); }
    bool locked() const { return locked_; }
    void release() {
        if (pid_ > 0) {
            // Closing the write end is the release signal: the child's read returns, it exits, and
            // the system drops its lock.
            close(release_[1]);
            close(ready_[0]);
            int status;
            // Waiting makes sure the lock is gone when this returns. The reset of pid_ then turns
            // a second call, such as the destructor's, into a no-op.
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

  private:
    int ready_[2] = {-1, -1};
    int release_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool locked_ = false;
};

class MyflockTest : public ::testing::Test {
  protected:
    // mkstemp creates the file and only its name is kept. The file has to exist, since most opens
    // here do not pass O_CREAT.
    void SetUp() override {
        char tmpl[] = "/tmp/myflock_test.XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = tmpl;
    }
    void TearDown() override { unlink(path_.c_str()); }
    std::string path_;
};

struct StyleCase {
    const char* name;
    int style;
};

// GoogleTest finds this by argument type and prints the name in place of the raw bytes.
void PrintTo(const StyleCase& c, std::ostream* os) { *os << c.name; }

class MyflockStyleTest : public MyflockTest, public ::testing::WithParamInterface<StyleCase> {};

TEST_P(MyflockStyleTest, ConflictsFailAtOnceWithEagain) {
    int style = GetParam().style;
    int fd = open(path_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    {
        LockHolder holder(path_, style, MYFLOCK_OP_EXCLUSIVE);
        ASSERT_TRUE(holder.locked());
        // Cleared so that EAGAIN can only come from the call under test.
        errno = 0;
        EXPECT_EQ(myflock(fd, style, MYFLOCK_OP_SHARED | MYFLOCK_OP_NOWAIT), -1);
        EXPECT_EQ(errno, EAGAIN);
        errno = 0;
        EXPECT_EQ(myflock(fd, style, MYFLOCK_OP_EXCLUSIVE | MYFLOCK_OP_NOWAIT), -1);
        EXPECT_EQ(errno, EAGAIN);
    }
    // Released by the holder's exit: now it can be had.
    EXPECT_EQ(myflock(fd, style, MYFLOCK_OP_EXCLUSIVE | MYFLOCK_OP_NOWAIT), 0);
    // MYFLOCK_OP_NONE gives the lock up again.
    EXPECT_EQ(myflock(fd, style, MYFLOCK_OP_NONE), 0);
    close(fd);
}

TEST_P(MyflockStyleTest, SharedLocksCoexist) {
    int style = GetParam().style;
    int fd = open(path_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    LockHolder holder(path_, style, MYFLOCK_OP_SHARED);
    ASSERT_TRUE(holder.locked());
    EXPECT_EQ(myflock(fd, style, MYFLOCK_OP_SHARED | MYFLOCK_OP_NOWAIT), 0);
    EXPECT_EQ(myflock(fd, style, MYFLOCK_OP_NONE), 0);
    close(fd);
}

TEST_P(MyflockStyleTest, WaitingLockBlocksWhileHeld) {
    int style = GetParam().style;
    int fd = open(path_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    LockHolder holder(path_, style, MYFLOCK_OP_EXCLUSIVE);
    ASSERT_TRUE(holder.locked());
    // A child waits for the lock; it can only get it after the release.
    auto r = vorn_test::run_in_child([&] {
        int cfd = open(path_.c_str(), O_RDWR);
        CHILD_CHECK(cfd >= 0);
        CHILD_CHECK(myflock(cfd, style, MYFLOCK_OP_EXCLUSIVE | MYFLOCK_OP_NOWAIT) < 0);
        alarm(2);  // the holder never lets go: the waiting call must block
        myflock(cfd, style, MYFLOCK_OP_EXCLUSIVE);
        fprintf(stderr, "lock obtained while held\n");
        _exit(98);
    });
    EXPECT_EQ(r.signal, SIGALRM) << r.output;
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Styles, MyflockStyleTest,
                         ::testing::Values(StyleCase{"flock", MYFLOCK_STYLE_FLOCK},
                                           StyleCase{"fcntl", MYFLOCK_STYLE_FCNTL}),
                         [](const ::testing::TestParamInfo<StyleCase>& info) {
                             // Puts the style name in the test name instead of an index.
                             return std::string(info.param.name);
                         });

TEST_F(MyflockTest, MisusePanics) {
    struct {
        int style;
        int op;
        const char* message;
    } cases[] = {
        {MYFLOCK_STYLE_FLOCK, 8, "myflock: improper operation type: 0x8"},
        {MYFLOCK_STYLE_FCNTL, 0x12, "myflock: improper operation type: 0x12"},
        {3, MYFLOCK_OP_SHARED, "myflock: unsupported lock style: 0x3"},
    };
    for (const auto& c : cases) {
        // The call runs in a child because the expected outcome is an abort. The message must show
        // the rejected value in hexadecimal.
        auto r = vorn_test::run_in_child([&] { myflock(0, c.style, c.op); });
        EXPECT_EQ(r.signal, SIGABRT) << c.message;
        EXPECT_NE(r.output.find(vorn_test::msg_line(c.message)), std::string::npos) << r.output;
    }
}

TEST_F(MyflockTest, OpenLockFailsWhileAnotherProcessHoldsTheLock) {
    VSTRING* why = vstring_alloc(10);
    {
        // The inner scope ends the holder, whose destructor waits for the child, so the second
        // open_lock below meets a free lock.
        LockHolder holder(path_, MYFLOCK_STYLE_FLOCK, MYFLOCK_OP_EXCLUSIVE);
        ASSERT_TRUE(holder.locked());
        errno = 0;
        VSTREAM* fp = open_lock(path_.c_str(), O_RDWR | O_CREAT, 0644, why);
        EXPECT_EQ(fp, nullptr);
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_STREQ(vstring_str(why),
                     "unable to set exclusive lock: Resource temporarily unavailable");
    }
    VSTREAM* fp = open_lock(path_.c_str(), O_RDWR | O_CREAT, 0644, why);
    ASSERT_NE(fp, nullptr) << vstring_str(why);
    // While we hold it, another process cannot have it.
    LockHolder rival(path_, MYFLOCK_STYLE_FLOCK, MYFLOCK_OP_EXCLUSIVE | MYFLOCK_OP_NOWAIT);
    EXPECT_FALSE(rival.locked());
    rival.release();
    vstream_fclose(fp);
    vstring_free(why);
}

TEST_F(MyflockTest, OpenLockPassesSafeOpenRefusals) {
    VSTRING* why = vstring_alloc(10);
    std::string alias = path_ + ".alias";
    // A second hard link raises the link count to 2, which open_lock refuses with a reason in why
    // and no stream.
    ASSERT_EQ(link(path_.c_str(), alias.c_str()), 0);
    EXPECT_EQ(open_lock(path_.c_str(), O_RDWR, 0644, why), nullptr);
    EXPECT_STREQ(vstring_str(why), "file has 2 hard links");
    unlink(alias.c_str());
    vstring_free(why);
}

}  // namespace
