/*
 * Sends messages down one route at a time (stderr, a plain descriptor, nowhere, or the logger) and
 * compares the exact text that comes out. The route is held in process-wide variables such as
 * msg_log_fd, msg_log_opened and msg_verbose, so the fixture selects stderr again around each
 * test. Calls that end the process, or that load a logger configuration, run in a death-test
 * child, and the parent judges its exit status, its stderr and any log file it left. The other
 * tests stay in this process and read back captured stderr, a temporary file or the returned
 * values.
 */
#include "util/msg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "common/msg_regex.h"

using namespace vorn;
using vorn_test::msg_only;
using vorn_test::msg_time_regex;
using vorn_test::regex_escape;

namespace {

// The reset is needed on both sides of a test: some tests close the descriptor they logged to or
// leave a made-up route behind, and a later message must not go there.
class MsgTest : public ::testing::Test {
  protected:
    void SetUp() override { initStderrlog(); }
    void TearDown() override { initStderrlog(); }
};

// A file that cannot be opened gives the same empty string as an empty file, so a missing log
// shows up as a failed comparison in the caller.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The process id keeps concurrent runs apart. Within one process the same tag gives the same path,
// so tests sharing a tag must remove their files.
std::string temp_path(const char* tag) {
    return std::string("/tmp/vorn_msg_test_") + tag + "_" + std::to_string(getpid());
}

// regex_match has to cover the whole string, so a second line, a missing newline or a missing time
// stamp fails. The text is escaped and therefore compared literally.
bool is_msg_line(const std::string& line, const std::string& text) {
    return std::regex_match(line,
                            std::regex(std::string(msg_time_regex()) + regex_escape(text) + "\n",
                                       std::regex::extended));
}

// The hook sees the exit status once the message is out; throwing from it
// ends the call instead of the process (the fuzz targets rely on this).
TEST_F(MsgTest, FatalHookSeesStatusAfterTheMessage) {
    struct Fatal {
        int status;
    };
    const std::string path = temp_path("hook");
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    initFilelog(fd);
    msg_fatal_hook_for_testing = [](int status) { throw Fatal{status}; };
    int seen[2] = {0, 0};
    try {
        msg_fatal("first %d", 1);
    } catch (const Fatal& f) {
        seen[0] = f.status;
    }
    // The exception left the call before the process could end, so the mark that an exit is under
    // way has to be cleared by hand. With it set, the next fatal call would print nothing.
    msg_exiting = 0;
    try {
        msg_fatal_status(7, "second");
    } catch (const Fatal& f) {
        seen[1] = f.status;
    }
    msg_exiting = 0;
    // Hook and route are undone before the descriptor is closed and before the first check, so
    // nothing later can throw Fatal or write to a closed descriptor.
    msg_fatal_hook_for_testing = nullptr;
    initStderrlog();
    close(fd);
    // msg_fatal carries no status of its own and reports 1; msg_fatal_status passes its argument
    // through.
    EXPECT_EQ(seen[0], 1);
    EXPECT_EQ(seen[1], 7);
    const std::string text = read_file(path);
    unlink(path.c_str());
    // The leading colon and blank are the end of the time stamp, so together with the newline they
    // pin the complete message text.
    EXPECT_NE(text.find(": first 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find(": second\n"), std::string::npos) << text;
}

TEST_F(MsgTest, StderrRouteWritesTimeColonBlankText) {
    ::testing::internal::CaptureStderr();
    msg_info("hello %s %d", "world", 42);
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(is_msg_line(out, "hello world 42")) << out;
}

TEST_F(MsgTest, EveryLevelFunctionReachesTheRoute) {
    ::testing::internal::CaptureStderr();
    msg_info("i");
    msg_warn("w");
    msg_error("e");
    msg_notice("n");
    // The fixture chose the plain stderr route, not its Debug form, and msg_debug is still
    // expected to print.
    msg_debug("d");
    std::string out = ::testing::internal::GetCapturedStderr();
    std::string t = msg_time_regex();
    // One pattern spans all five lines, so their order is checked too and nothing may stand
    // between them.
    EXPECT_TRUE(
        std::regex_match(out, std::regex(t + "i\n" + t + "w\n" + t + "e\n" + t + "n\n" + t + "d\n",
                                         std::regex::extended)))
        << out;
}

TEST_F(MsgTest, DescriptorRouteAndNowhere) {
    std::string path = temp_path("fd");
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    initFilelogDebug(fd);
    EXPECT_EQ(1, msg_verbose);
    EXPECT_EQ(fd, msg_log_fd);
    ::testing::internal::CaptureStderr();
    msg_warn("to the file %d", 1);
    // msg_printf ignores the descriptor and always writes to stderr.
    msg_printf(4, "printf %s", "line");
    initNolog();
    EXPECT_EQ(0, msg_verbose);
    // In msg_log_fd, -2 stands for discarding messages and -1, checked further down, for stderr.
    // Values from 0 up are real descriptors.
    EXPECT_EQ(-2, msg_log_fd);
    msg_warn("nowhere");
    initNologDebug();
    EXPECT_EQ(1, msg_verbose);
    msg_error("nowhere either");
    std::string err = ::testing::internal::GetCapturedStderr();
    close(fd);
    EXPECT_TRUE(is_msg_line(read_file(path), "to the file 1")) << read_file(path);
    // The capture spans all the calls above, so a match on this single line also proves that none
    // of the three routed messages leaked to stderr.
    EXPECT_TRUE(is_msg_line(err, "printf line")) << err;
    unlink(path.c_str());

    // Descriptor 5 need not be open: only the stored settings are checked, and the route changes
    // again before anything is logged.
    initFilelog(5);
    EXPECT_EQ(0, msg_verbose);
    EXPECT_EQ(5, msg_log_fd);
    initStderrlogDebug();
    EXPECT_EQ(1, msg_verbose);
    EXPECT_EQ(-1, msg_log_fd);
    EXPECT_EQ(0, msg_log_opened);
}

TEST_F(MsgTest, LongMessageIsCutAt1023) {
    std::string big(3000, 'x');
    ::testing::internal::CaptureStderr();
    msg_warn("%s", big.c_str());
    std::string out = ::testing::internal::GetCapturedStderr();
    // The limit applies to the text alone: the time stamp and the newline come on top of the 1023
    // characters.
    EXPECT_TRUE(is_msg_line(out, std::string(1023, 'x'))) << out.size();

    char buf[64];
    std::string path = temp_path("fprintlog");
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    // fprintlog adds neither time stamp nor newline. The first argument already fills the 1023
    // characters, so the dash and the tail are lost.
    fprintlog(fd, "%s-%s", big.c_str(), "tail");
    close(fd);
    EXPECT_EQ(std::string(1023, 'x'), read_file(path));
    unlink(path.c_str());
    (void)buf;
}

TEST_F(MsgTest, PercentMIsTheErrorTextAndErrnoSurvives) {
    ::testing::internal::CaptureStderr();
    errno = ENOENT;
    msg_warn("open: %m");
    // Copied at once, because fetching the captured output may itself change errno.
    int after = errno;
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ENOENT, after);
    EXPECT_TRUE(is_msg_line(out, std::string("open: ") + strerror(ENOENT))) << out;
}

// A format that fails part way (a wide string the locale cannot convert)
// gives the text before the failure: nothing of a longer earlier message
// with it, "%m" still the caller's error, and errno as the caller had it.
TEST_F(MsgTest, FormatFailingPartWayGivesItsStart) {
    // This character is outside ASCII, so its conversion fails in the "C" locale, which a program
    // has until it calls setlocale.
    wchar_t wide[] = {0x4F60, 0};
    ::testing::internal::CaptureStderr();
    // Fills any buffer that is reused between calls with 900 letters; leftovers would show up
    // behind the shorter text of the next message.
    msg_warn("%s", std::string(900, 'y').c_str());
    errno = ENOENT;
    msg_warn("open: %m %ls tail", wide);
    int after = errno;
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ENOENT, after);
    size_t nl = out.find('\n');
    ASSERT_NE(std::string::npos, nl);
    // Only the second line is compared. It ends with the blank before %ls, and the word after the
    // failed conversion must not appear.
    EXPECT_TRUE(is_msg_line(out.substr(nl + 1), std::string("open: ") + strerror(ENOENT) + " "))
        << out;
}

TEST_F(MsgTest, MessageTextIsNeverAFormat) {
    // Text that looks like conversions passes through as an argument.
    ::testing::internal::CaptureStderr();
    msg_warn("%s", "%s%n%x");
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(is_msg_line(out, "%s%n%x")) << out;
}

TEST_F(MsgTest, Writen) {
    // A negative descriptor, a null buffer and a zero length are each refused with -1, whereas a
    // write that fails, here on a read-only descriptor, gives -3.
    EXPECT_EQ(-1, writen(-1, "x", 1));
    EXPECT_EQ(-1, writen(1, nullptr, 1));
    EXPECT_EQ(-1, writen(1, "x", 0));
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(-3, writen(fd, "x", 1));
    close(fd);
    int p[2];
    ASSERT_EQ(0, pipe(p));
    EXPECT_EQ(5, writen(p[1], "hello", 5));
    char buf[8] = {0};
    EXPECT_EQ(5, read(p[0], buf, sizeof(buf)));
    EXPECT_STREQ("hello", buf);
    close(p[0]);
    close(p[1]);
}

TEST_F(MsgTest, Formattime) {
    char buf[32];
    // The filler makes untouched bytes visible, so an empty string below proves that a terminator
    // was really stored.
    memset(buf, 'z', sizeof(buf));
    EXPECT_EQ(buf, formattime(0, buf, sizeof(buf)));
    EXPECT_STREQ("", buf);
    EXPECT_STREQ("", formattime(-5, buf, sizeof(buf)));

    time_t t = 1700000000;
    struct tm tm;
    // The expected text is built from local time as well, so the test holds in any time zone.
    localtime_r(&t, &tm);
    char want[32];
    strftime(want, sizeof(want), "%Y/%m/%d_%H:%M:%S", &tm);
    EXPECT_STREQ(want, formattime((long)t, buf, sizeof(buf)));
    // Cut to the size, terminator included; the rest is cleared.
    char small[8];
    memset(small, 'z', sizeof(small));
    // Size 5 leaves room for four characters and the terminator, here the year "2023"; the byte at
    // index 5 lies outside and must keep its filler.
    formattime((long)t, small, 5);
    EXPECT_EQ(std::string(want, 4), std::string(small));
    EXPECT_EQ('z', small[5]);
}

TEST_F(MsgTest, FatalAndPanicEndTheProcess) {
    EXPECT_EXIT(msg_fatal("fatal %d", 1), ::testing::ExitedWithCode(1), msg_only("fatal 1"));
    EXPECT_EXIT(msg_fatal_status(7, "status %s", "seven"), ::testing::ExitedWithCode(7),
                msg_only("status seven"));
    // A panic aborts, so the child is judged by its signal and not by an exit status.
    EXPECT_EXIT(msg_panic("panic %d", 2), ::testing::KilledBySignal(SIGABRT), msg_only("panic 2"));
}

// Writes straight to descriptor 2, so its line has no time stamp; 12 is the length of the text
// with its newline.
void cleanup_marks() { writen(2, "cleanup ran\n", 12); }
// Run as the cleanup of a call with status 4, this must end the child with its own status 1.
void cleanup_fatal() { msg_fatal("second fatal"); }

TEST_F(MsgTest, CleanupRunsOnlyForFatalStatus) {
    EXPECT_EXIT(
        {
            msg_cleanup(cleanup_marks);
            msg_fatal_status(4, "with cleanup");
        },
        ::testing::ExitedWithCode(4),
        std::string("^") + msg_time_regex() + "with cleanup\ncleanup ran\n$");
    EXPECT_EXIT(
        {
            msg_cleanup(cleanup_marks);
            msg_fatal("no cleanup");
        },
        ::testing::ExitedWithCode(1), msg_only("no cleanup"));
    // A fatal error inside the cleanup ends the process without a second
    // message.
    EXPECT_EXIT(
        {
            msg_cleanup(cleanup_fatal);
            msg_fatal_status(4, "first fatal");
        },
        ::testing::ExitedWithCode(1), msg_only("first fatal"));
    // Only the first of several ending calls prints.
    EXPECT_EXIT(
        {
            msg_exiting = 1;
            msg_panic("never shown");
        },
        ::testing::KilledBySignal(SIGABRT), "^$");
}

TEST_F(MsgTest, CleanupReturnsPrevious) {
    MSG_CLEANUP_FN old = msg_cleanup(cleanup_marks);
    EXPECT_EQ(cleanup_marks, msg_cleanup(nullptr));
    // Passing null is allowed and leaves no cleanup set, which this call confirms while putting
    // the original one back.
    EXPECT_EQ(nullptr, msg_cleanup(old));
}

TEST_F(MsgTest, ExitDelaySetting) {
    const char* saved = getenv("VORN_MSG_EXIT_DELAY");
    // Copied because the setenv and unsetenv calls below may invalidate what getenv returned;
    // afterwards the pointer only tells whether the variable was set.
    std::string keep = saved ? saved : "";
    // Only a complete number from 0 up is taken. Anything else gives the default of 1: "2x" is not
    // read as 2, and "-2" is not clamped to 0.
    struct {
        const char* value;  // null: unset
        int want;
    } cases[] = {{nullptr, 1}, {"0", 0}, {"3", 3}, {"", 1}, {"-2", 1}, {"abc", 1}, {"2x", 1}};
    for (const auto& c : cases) {
        if (c.value)
            setenv("VORN_MSG_EXIT_DELAY", c.value, 1);
        else
            unsetenv("VORN_MSG_EXIT_DELAY");
        msg_exit_delay_init();
        EXPECT_EQ(c.want, msg_exit_delay) << (c.value ? c.value : "(unset)");
    }
    if (saved)
        setenv("VORN_MSG_EXIT_DELAY", keep.c_str(), 1);
    else
        unsetenv("VORN_MSG_EXIT_DELAY");
    msg_exit_delay_init();
}

TEST_F(MsgTest, DefaultExitDelayIsOneSecond) {
    // A child without the variable sleeps a second before it exits.
    auto start = std::chrono::steady_clock::now();
    // The variable is changed in the child alone, and status 99 tells a wrong setting apart from
    // the fatal exit.
    EXPECT_EXIT(
        {
            unsetenv("VORN_MSG_EXIT_DELAY");
            msg_exit_delay_init();
            if (msg_exit_delay != 1) _exit(99);
            msg_fatal("slow exit");
        },
        ::testing::ExitedWithCode(1), msg_only("slow exit"));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 1000);
}

// Routing to the base library's logger once a properties file is loaded.
// The logger configuration is process-wide, so this runs in a child.
TEST_F(MsgTest, RoutesToLoggerAfterProperties) {
    std::string props = temp_path("props");
    std::string log = temp_path("log");
    for (const char* level : {"INFO", "DEBUG"}) {
        SCOPED_TRACE(level);
        // A file appender adds to an existing file by default, so text from the first pass could
        // otherwise satisfy the check of the second.
        unlink(log.c_str());
        {
            // The inner block closes the stream, so the properties are on disk before the child
            // loads them.
            std::ofstream out(props);
            out << "log4j.rootLogger=" << level << ", F\n"
                << "log4j.appender.F=org.apache.log4j.FileAppender\n"
                << "log4j.appender.F.File=" << log << "\n"
                << "log4j.appender.F.layout=org.apache.log4j.PatternLayout\n"
                << "log4j.appender.F.layout.ConversionPattern=%m%n\n";
        }
        // Loading the file also sets msg_verbose from the logger's level: INFO gives 0, DEBUG
        // gives 1.
        int want_verbose = std::string(level) == "DEBUG" ? 1 : 0;
        // Starting from the discarding route shows that loading leaves msg_log_fd at -2 and that
        // the logger takes precedence over it. The different exit codes tell which check failed.
        EXPECT_EXIT(
            {
                initNolog();
                initVornlog(props.c_str());
                if (msg_log_opened != 1) _exit(10);
                if (msg_verbose != want_verbose) _exit(11);
                if (msg_log_fd != -2) _exit(12);
                msg_warn("routed %d", 7);
                msg_info("%s", "");
                _exit(0);
            },
            ::testing::ExitedWithCode(0), "^$");
        std::string text = read_file(log);
        EXPECT_EQ(0u, text.find("routed 7\n")) << text;
    }

    // The Debug form turns level 7 on even under an INFO threshold.
    {
        std::ofstream out(props);
        out << "log4j.rootLogger=INFO, F\n"
            << "log4j.appender.F=org.apache.log4j.FileAppender\n"
            << "log4j.appender.F.File=" << log << "\n"
            << "log4j.appender.F.layout=org.apache.log4j.PatternLayout\n"
            << "log4j.appender.F.layout.ConversionPattern=%m%n\n";
    }
    unlink(log.c_str());
    EXPECT_EXIT(
        {
            initVornlogDebug(props.c_str());
            if (msg_log_opened != 1 || msg_verbose != 1) _exit(10);
            msg_debug("debug line");
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "^$");
    EXPECT_NE(std::string::npos, read_file(log).find("debug line\n")) << read_file(log);

    // A file that cannot be read keeps the current route.
    EXPECT_EXIT(
        {
            initVornlog("/nonexistent/vorn.properties");
            if (msg_log_opened != 0) _exit(10);
            _exit(0);
        },
        ::testing::ExitedWithCode(0),
        msg_only("initVornlog: cannot load logging properties /nonexistent/vorn.properties"));
    unlink(props.c_str());
    unlink(log.c_str());
}

// The logger's file descriptor replaced by a read-only pipe end (what a
// service child's descriptor moves can do): a diagnostic must neither throw
// nor lose its text; it then goes to the standard error.
TEST_F(MsgTest, FailingLoggerFallsBackToStderr) {
    std::string props = temp_path("props");
    std::string log = temp_path("log");
    {
        std::ofstream out(props);
        out << "log4j.rootLogger=INFO, F\n"
            << "log4j.appender.F=org.apache.log4j.FileAppender\n"
            << "log4j.appender.F.File=" << log << "\n"
            << "log4j.appender.F.layout=org.apache.log4j.PatternLayout\n"
            << "log4j.appender.F.layout.ConversionPattern=%m%n\n";
    }
    unlink(log.c_str());
    EXPECT_EXIT(
        {
            initVornlog(props.c_str());
            msg_warn("before");
            int p[2];
            if (pipe(p) < 0) _exit(10);
            // Every descriptor that names the log file now reads a pipe.
            char link[64];
            char target[4096];
            for (int fd = 3; fd < 256; ++fd) {
                // On Linux each entry here is a link to the file behind that descriptor, which
                // finds the logger's descriptor without asking the logger.
                snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
                ssize_t n = readlink(link, target, sizeof(target) - 1);
                if (n <= 0) continue;
                // readlink does not terminate its result.
                target[n] = 0;
                // Writing to the read end of a pipe fails, so from here on the logger's writes
                // cannot succeed.
                if (log == target) dup2(p[0], fd);
            }
            msg_warn("after %d", 1);
            msg_fatal("fatal %d", 2);
        },
        ::testing::ExitedWithCode(1), "after 1\n.*fatal 2\n$");
    // Neither later message may reach the log; only the one sent before the descriptors were
    // replaced is there.
    EXPECT_EQ(read_file(log), "before\n");
    unlink(props.c_str());
    unlink(log.c_str());
}

}  // namespace
