// Logger and PropertyConfigurator: properties files that send output to
// files, a rolling file, syslog over UDP and stderr; level thresholds and
// the mapping of the numeric levels; untouched message bytes.
#include "oster/logger.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace vorn {
namespace {

class LoggerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp() writes the final name over the X's, so the template has to be a writable array
        // and not a pointer to a literal. Each test gets a directory of its own.
        char tmpl[] = "/tmp/oster_logger_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }

    // Writes a properties file and applies it.
    int configure(const std::string& body) {
        std::string path = dir + "/vornlog.properties";
        // The stream is a temporary that closes at the end of this statement, so the whole file is
        // on disk before doConfigure() reads it.
        std::ofstream(path) << body;
        return PropertyConfigurator::doConfigure(VornString_Base(path.c_str()),
                                                 Logger::getDefaultHierarchy());
    }

    // Builds a configuration with a single file appender F on the root logger. By default a line
    // is the level name, a blank and the message. The text ends with a line break, so callers can
    // append further properties, and a key given again later replaces the one from here.
    std::string file_appender(const std::string& level, const std::string& file,
                              const std::string& pattern = "%p %m%n") {
        return "log4j.rootLogger=" + level +
               ", F\n"
               "log4j.appender.F=org.apache.log4j.FileAppender\n"
               "log4j.appender.F.File=" +
               dir + "/" + file +
               "\n"
               "log4j.appender.F.Append=false\n"
               "log4j.appender.F.layout=org.apache.log4j.PatternLayout\n"
               "log4j.appender.F.layout.ConversionPattern=" +
               pattern + "\n";
    }

    // Opens the file afresh on each call while the appender may still hold it, so it shows what
    // has been written so far. A missing file reads as an empty string.
    std::string slurp(const std::string& file) {
        std::ifstream in(dir + "/" + file);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::string dir;
};

TEST(LoggerUnconfigured, IsOffUntilAFileIsLoaded) {
    // In this style the child process starts the program anew and runs only this test, so it does
    // not inherit a configuration loaded by an earlier test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process: nothing configured yet.
    EXPECT_EXIT(
        {
            bool off = true;
            for (int level = 2; level <= 8; ++level) off = off && _flog.isEnabledFor(level) == 0;
            _flog.log(3, "nowhere");
            fprintf(stderr, off ? "all levels off\n" : "some level on\n");
            exit(0);
        },
        ::testing::ExitedWithCode(0), "^all levels off\n$");
}

TEST_F(LoggerTest, FileAtChosenLevelAndLevelMapping) {
    // The file shows the mapping: 2 and 8 are written as FATAL, 3 as ERROR and 4 as WARN. 5, 7 and
    // debug() lie below the WARN threshold and leave no line.
    ASSERT_EQ(0, configure(file_appender("WARN", "warn.log")));
    EXPECT_EQ(1, _flog.isEnabledFor(2));
    EXPECT_EQ(1, _flog.isEnabledFor(4));
    EXPECT_EQ(0, _flog.isEnabledFor(5));
    EXPECT_EQ(0, _flog.isEnabledFor(7));
    _flog.log(2, VornString_Base("panic"), nullptr, -1);
    _flog.log(3, VornString_Base("error"), nullptr, -1);
    _flog.log(4, VornString_Base("warning"), nullptr, -1);
    _flog.log(5, VornString_Base("notice"), nullptr, -1);
    _flog.log(7, VornString_Base("info"), nullptr, -1);
    // The arrow reaches the same logger as the dot does, and its line lands in the same file in
    // order.
    _flog->log(8, VornString_Base("fatal"), nullptr, -1);
    _flog.debug(VornString_Base("debug"), nullptr, -1);
    EXPECT_EQ("FATAL panic\nERROR error\nWARN warning\nFATAL fatal\n", slurp("warn.log"));
}

TEST_F(LoggerTest, InfoThresholdSuppressesDebugUntilEnabled) {
    ASSERT_EQ(0, configure(file_appender("INFO", "info.log")));
    EXPECT_EQ(1, _flog.isEnabledFor(5));
    // The query and the call treat 7 differently: isEnabledFor(7) asks about debug, while log(7,
    // ...) writes at INFO. At an INFO threshold the query says 0 and the line below still appears.
    EXPECT_EQ(0, _flog.isEnabledFor(7));  // 7 asks for debug
    _flog.log(5, "notice");
    _flog.log(7, "info at seven");  // logged at INFO
    _flog.debug("hidden debug");
    // Lowers the threshold of the running logger without a new configuration; the debug line
    // before this call stays lost, the one after it is written.
    _flog.enableLogLevel(7);
    EXPECT_EQ(1, _flog.isEnabledFor(7));
    _flog.debug("shown debug");
    _flog.enableLogLevel(4);  // never raises the threshold
    EXPECT_EQ(1, _flog.isEnabledFor(7));
    EXPECT_EQ("INFO notice\nINFO info at seven\nDEBUG shown debug\n", slurp("info.log"));
}

TEST_F(LoggerTest, BytesPassUnchangedWithLocation) {
    ASSERT_EQ(0, configure(file_appender("DEBUG", "bytes.log", "[%F:%L] %m%n")));
    std::string gb("\xC4\xE3\xBA\xC3 %s %n \x01\xFF", 12);  // GB2312, printf directives, raw bytes
    // The message is data and not a format string, so its %s and %n must reach the file as they
    // are. The file name and line number passed here fill %F and %L of the pattern.
    _flog.log(4, VornString_Base(gb.data(), static_cast<int32_t>(gb.size())), "file.cpp", 12);
    _flog.debug("where", "other.cpp", 7);
    EXPECT_EQ("[file.cpp:12] " + gb + "\n[other.cpp:7] where\n", slurp("bytes.log"));
}

// One thread's lines one after the other, each shorter or longer than the
// one before it, plain or with high bytes after a plain start, with a NUL
// inside, and one far longer than any usual line: each comes out as it was
// handed over, nothing of an earlier line with it. Another thread's lines
// likewise.
TEST_F(LoggerTest, SuccessiveLinesOfAnyLengthAndBytesComeOutExactly) {
    ASSERT_EQ(0, configure(file_appender("INFO", "lines.log", "%m|%n")));
    std::string big(40000, 'x');
    big[20000] = '\xB7';
    const std::string lines[] = {
        "RunnerResponse::writeHeaders(4711) with a long plain tail of text",
        "short",
        std::string("plain start then \xC4\xE3\xBA\xC3 and \x80\xFF", 27),
        std::string("nul\0inside", 11),
        "",
        big,
        "after the long one",
        std::string("\xFF", 1),
        "0123456\xB7 high byte last of the first eight",
        "0123456789abcdef\xB7",  // high byte after whole groups of eight
    };
    std::string want;
    for (const std::string& l : lines) {
        _flog.log(5, VornString_Base(l.data(), static_cast<int32_t>(l.size())), nullptr, -1);
        want += l + "|\n";
    }
    std::thread other([&] {
        for (const std::string& l : lines) _flog.log(7, l.c_str());
    });
    other.join();
    for (const std::string& l : lines) want += std::string(l.c_str()) + "|\n";
    EXPECT_EQ(want, slurp("lines.log"));
}

// Appenders of one file, plain and buffered, plain and rolling files, with
// patterns of the level, the message and fixed text or with the logger's
// name, and one whose file names its own encoding: each writes the message
// bytes as they were handed over (the last one as Latin-1 characters in
// UTF-8, the encoding it asked for), and the rest of its pattern.
TEST_F(LoggerTest, MessageBytesReachEveryKindOfFileAppender) {
    struct Appender {
        const char* name;
        const char* cls;
        const char* pattern;
        const char* extra;
        const char* prefix;  // what the pattern puts before "[message]"
        bool latin1_in_utf8;
    } appenders[] = {
        {"A", "FileAppender", "%p [%m]%n", "", "LEVEL ", false},
        {"B", "FileAppender", "%-5p [%m]%n", "BufferedIO=true\nBufferSize=8192\n", "LEVEL ",
         false},
        {"C", "RollingFileAppender", "%p [%m]%n", "MaxFileSize=1MB\n", "LEVEL ", false},
        {"D", "FileAppender", "%c [%m]%n", "BufferedIO=true\n", "root ", false},
        {"E", "FileAppender", "%p [%m]%n", "Encoding=UTF-8\n", "LEVEL ", true},
    };
    std::string props = "log4j.rootLogger=INFO";
    for (const Appender& a : appenders) props += std::string(", ") + a.name;
    props += "\n";
    for (const Appender& a : appenders) {
        std::string key = std::string("log4j.appender.") + a.name;
        props += key + "=org.apache.log4j." + a.cls + "\n" + key + ".File=" + dir + "/" + a.name +
                 ".log\n" + key + ".Append=false\n" + key +
                 ".layout=org.apache.log4j.PatternLayout\n" + key +
                 ".layout.ConversionPattern=" + a.pattern + "\n";
        std::istringstream extra(a.extra);
        for (std::string line; std::getline(extra, line);) props += key + "." + line + "\n";
    }
    ASSERT_EQ(0, configure(props));

    const std::pair<int, std::string> lines[] = {
        {7, "plain"},
        {7, "\xC4\xE3\xBA\xC3 GB2312"},
        {5, "\xFF\x80 edges \x7F"},
        {5, "0123456\xB7 and 0123456789abcdef\xB7"},
        {4, "a warning \xB7 last"},  // writes the buffered ones out
    };
    for (const auto& l : lines) _flog.log(l.first, l.second.c_str());

    for (const Appender& a : appenders) {
        SCOPED_TRACE(a.name);
        std::string want;
        for (const auto& l : lines) {
            std::string level = l.first == 4 ? "WARN" : "INFO";
            std::string prefix = a.prefix;
            if (prefix == "LEVEL ")
                prefix = std::string(a.pattern).compare(0, 3, "%-5") == 0
                             ? (level + "     ").substr(0, 5) + " "
                             : level + " ";
            std::string text;
            for (unsigned char c : l.second) {
                if (a.latin1_in_utf8 && c >= 0x80) {
                    text += static_cast<char>(0xC0 | (c >> 6));
                    text += static_cast<char>(0x80 | (c & 0x3F));
                } else {
                    text += static_cast<char>(c);
                }
            }
            want += prefix + "[" + text + "]\n";
        }
        EXPECT_EQ(want, slurp(std::string(a.name) + ".log"));
    }
}

// A second file that defines an appender of the same name as one an
// untouched logger keeps from the first file leaves that one as it was: it
// still writes the encoding its file asked for.
TEST_F(LoggerTest, ALaterFileLeavesEarlierAppendersAsTheyWere) {
    ASSERT_EQ(0, configure("log4j.rootLogger=INFO\n"
                           "log4j.logger.kept=INFO, F\n"
                           "log4j.additivity.kept=false\n"
                           "log4j.appender.F=org.apache.log4j.FileAppender\n"
                           "log4j.appender.F.File=" +
                           dir +
                           "/first.log\n"
                           "log4j.appender.F.Encoding=UTF-8\n"
                           "log4j.appender.F.layout=org.apache.log4j.PatternLayout\n"
                           "log4j.appender.F.layout.ConversionPattern=%m%n\n"));
    ASSERT_EQ(0, configure(file_appender("INFO", "second.log", "%m%n")));
    Logger kept("kept");
    kept.log(5, "kept \xB7");
    _flog.log(5, "root \xB7");
    EXPECT_EQ("kept \xC2\xB7\n", slurp("first.log"));
    EXPECT_EQ("root \xB7\n", slurp("second.log"));
}

TEST_F(LoggerTest, NamedLoggersInheritAndOverride) {
    // The child of vorn.quiet has no level of its own and takes ERROR from its nearest configured
    // parent, while vorn.loud falls back to the root's INFO. Both write through the root's
    // appender F, so their lines share one file.
    ASSERT_EQ(0, configure(file_appender("INFO", "tree.log") + "log4j.logger.vorn.quiet=ERROR\n"));
    Logger quiet("vorn.quiet.child");
    Logger loud("vorn.loud");
    EXPECT_EQ(0, quiet.isEnabledFor(4));
    EXPECT_EQ(1, loud.isEnabledFor(4));
    quiet.log(4, "dropped");
    quiet.log(3, "quiet error");
    loud.log(4, "loud warning");
    EXPECT_EQ("ERROR quiet error\nWARN loud warning\n", slurp("tree.log"));
}

TEST_F(LoggerTest, MissingFileKeepsTheConfigurationInForce) {
    ASSERT_EQ(0, configure(file_appender("INFO", "kept.log")));
    // A missing file, an empty name, a directory and a null pointer all have to return -1 and
    // leave the loaded appender working, which the line logged at the end proves.
    EXPECT_EQ(-1, PropertyConfigurator::doConfigure(VornString_Base((dir + "/absent").c_str()),
                                                    Logger::getDefaultHierarchy()));
    EXPECT_EQ(-1, PropertyConfigurator::doConfigure("", Logger::getDefaultHierarchy()));
    EXPECT_EQ(-1, PropertyConfigurator::doConfigure(dir.c_str(), Logger::getDefaultHierarchy()));
    EXPECT_EQ(-1, PropertyConfigurator::doConfigure(static_cast<const char*>(nullptr),
                                                    Logger::getDefaultHierarchy()));
    _flog.log(4, "still here");
    EXPECT_EQ("WARN still here\n", slurp("kept.log"));
}

TEST_F(LoggerTest, RollingFileRollsOver) {
    ASSERT_EQ(0, configure("log4j.rootLogger=INFO, R\n"
                           "log4j.appender.R=org.apache.log4j.RollingFileAppender\n"
                           "log4j.appender.R.File=" +
                           dir +
                           "/roll.log\n"
                           "log4j.appender.R.MaxFileSize=1KB\n"
                           "log4j.appender.R.MaxBackupIndex=2\n"
                           "log4j.appender.R.layout=org.apache.log4j.PatternLayout\n"
                           "log4j.appender.R.layout.ConversionPattern=%m%n\n"));
    // Each line is 99 characters plus LF, so 30 lines make 3000 bytes, enough to pass the 1 KB
    // limit more than once.
    std::string line(99, 'r');
    for (int i = 0; i < 30; ++i) _flog.log(5, line.c_str());
    EXPECT_FALSE(slurp("roll.log.1").empty());
    // The limit may be passed by the line that triggers the rollover: 1024 + 100 = 1124 bytes
    // still fits under 1200.
    EXPECT_LE(slurp("roll.log").size(), 1200u);
    EXPECT_NE(0, access((dir + "/roll.log.3").c_str(), F_OK));  // MaxBackupIndex=2
}

TEST_F(LoggerTest, SyslogOverUdp) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the system picks a free one, and getsockname() then tells
    // which. This has to come before configure(), since the number goes into the SyslogHost
    // property.
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    socklen_t len = sizeof sa;
    ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len));
    int port = ntohs(sa.sin_port);
    int rc = configure(
        "log4j.rootLogger=INFO, S\n"
        "log4j.appender.S=org.apache.log4j.net.SyslogAppender\n"
        "log4j.appender.S.SyslogHost=127.0.0.1:" +
        std::to_string(port) +
        "\n"
        "log4j.appender.S.Facility=USER\n"
        "log4j.appender.S.layout=org.apache.log4j.PatternLayout\n"
        "log4j.appender.S.layout.ConversionPattern=vorn: %m\n");
    EXPECT_EQ(0, rc);
    _flog.log(3, "to syslog");
    pollfd p{fd, POLLIN, 0};
    // Waiting with a time limit keeps a lost datagram from blocking the test forever in recv().
    ASSERT_EQ(1, poll(&p, 1, 5000)) << "no datagram within 5 seconds";
    char buf[512];
    // One byte is held back for the terminating zero, which the string functions below depend on.
    ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
    close(fd);
    ASSERT_GT(n, 0);
    buf[n] = 0;
    // Facility USER (1) * 8 + severity error (3) = 11.
    EXPECT_EQ(0, strncmp(buf, "<11>", 4)) << buf;
    EXPECT_NE(nullptr, strstr(buf, "vorn: to syslog")) << buf;
}

// A buffered file appender: lines wait in the buffer, a warning writes them
// out at once with itself, and what is left is written when the process
// exits normally; after an abort the lines up to the last warning are there.
// The death-test child is this program run again: the file is named after
// the process that checks it.
TEST_F(LoggerTest, BufferedFileWritesWarningsAtOnceAndTheRestAtExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        bool abort_at_end;
        const char* file;
    } cases[] = {
        {false, "INFO a\nWARN b\nINFO c\n"},
        {true, "INFO a\nWARN b\n"},
    };
    // The child passes its parent's process id and the checker its own, so both arrive at the same
    // name. The fixture directory would not do, because the restarted child creates a different
    // one in its own SetUp().
    auto log_path = [](pid_t checker, bool abort_at_end) {
        return "/tmp/oster_buffered_" + std::to_string(checker) + (abort_at_end ? "_a" : "_e");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.abort_at_end ? "abort" : "exit");
        auto child = [&] {
            const std::string path = log_path(getppid(), c.abort_at_end);
            // The File property is given a second time further down, and that value replaces the
            // "unused" path set by file_appender().
            std::string props = file_appender("INFO", "unused") +
                                "log4j.appender.F.BufferedIO=true\n"
                                "log4j.appender.F.BufferSize=8192\n"
                                "log4j.appender.F.File=" +
                                path + "\n";
            if (configure(props) != 0) exit(1);
            // Reads through a separate handle, so it sees only what has reached the file and not
            // the lines still in the appender's buffer.
            auto contents = [&] {
                std::ifstream in(path);
                std::stringstream ss;
                ss << in.rdbuf();
                return ss.str();
            };
            // 7 is written at INFO, which passes the threshold but does not flush: "before" has to
            // show an empty file.
            _flog.log(7, "a");
            fprintf(stderr, "before [%s]\n", contents().c_str());
            // The warning takes the waiting "a" out with it, in order. The "c" that follows stays
            // in the buffer again, so "after" shows two lines.
            _flog.log(4, "b");
            _flog.log(7, "c");
            fprintf(stderr, "after [%s]\n", contents().c_str());
            // abort() skips the work done at a normal exit, so the buffered "c" is lost; exit(0)
            // lets it be written.
            if (c.abort_at_end) abort();
            exit(0);
        };
        const char* seen = "before \\[\\]\nafter \\[INFO a\nWARN b\n\\]";
        if (c.abort_at_end)
            EXPECT_EXIT(child(), ::testing::KilledBySignal(SIGABRT), seen);
        else
            EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), seen);
        const std::string path = log_path(getpid(), c.abort_at_end);
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        EXPECT_EQ(c.file, ss.str());
        // This file lies outside the fixture directory, so TearDown() would not remove it.
        unlink(path.c_str());
    }
}

TEST_F(LoggerTest, ConsoleToStderr) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string props =
        "log4j.rootLogger=INFO, C\n"
        "log4j.appender.C=org.apache.log4j.ConsoleAppender\n"
        "log4j.appender.C.Target=System.err\n"
        "log4j.appender.C.layout=org.apache.log4j.PatternLayout\n"
        "log4j.appender.C.layout.ConversionPattern=console %p %m%n\n";
    // The configuration is loaded inside the child, whose stderr is captured and matched in full.
    // Exit code 1 tells a failed configuration apart from missing output.
    EXPECT_EXIT(
        {
            int rc = configure(props);
            _flog.log(4, "to stderr");
            exit(rc == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^console WARN to stderr\n$");
}

}  // namespace
}  // namespace vorn
