// vornmap, the table tool: build, query and list round trip, and its errors.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/shell_run.h"

namespace {

// Runs the vornmap binary through the shell on small source files and checks its exit status and
// combined output. Each test writes sources into its own temporary directory, builds a table whose
// file is the source name plus ".db", and reads it back by query, by listing or with an outside
// dump tool. Status 1 stands for a missed key or a failed operation, and 2 for wrong usage.
struct Result {
    int status;
    std::string out;
};

// Runs a shell command line, stdout and stderr together.
Result RunCommand(const std::string& cmd) {
    vorn_test::ShellRun run = vorn_test::run_shell(cmd + " 2>&1");
    return {run.exit_status(), run.out};
}

class VornmapTest : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the generated name into its argument, so this has to be a writable array
        // and not a pointer to a literal.
        char buf[] = "/tmp/vornmap_XXXXXX";
        dir_ = mkdtemp(buf);
        tool_ = std::string(VORN_BIN_DIR) + "/vornmap";
    }
    // The negation uses the result of system, which silences the unused-result warning that a
    // plain cast to void may leave in place.
    void TearDown() override { (void)!system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string dir_, tool_;
};

TEST_F(VornmapTest, BuildQueryListRoundTrip) {
    for (const char* type : {"hash", "btree"}) {
        SCOPED_TRACE(type);
        // The type is part of the name because both types add the same ".db" suffix and would
        // otherwise share a file.
        std::string src = dir_ + "/aliases-" + type;
        std::ofstream(src) << "# comment\n"
                              "alpha one\n"
                              "\n"
                              "beta  two words  \n"
                              "gamma first\n"
                              "  continued\n";  // joined, blanks kept
        std::string table = std::string(type) + ":" + src;
        Result build = RunCommand(tool_ + " " + table);
        ASSERT_EQ(0, build.status) << build.out;
        ASSERT_EQ(0, access((src + ".db").c_str(), R_OK));

        EXPECT_EQ("one\n", RunCommand(tool_ + " -q alpha " + table).out);
        EXPECT_EQ("two words\n", RunCommand(tool_ + " -q beta " + table).out);
        EXPECT_EQ("first  continued\n", RunCommand(tool_ + " -q gamma " + table).out);
        // A missing key is told by status 1 and empty output, so scripts can tell it from an
        // error, which prints a message.
        Result miss = RunCommand(tool_ + " -q delta " + table);
        EXPECT_EQ(1, miss.status);
        EXPECT_EQ("", miss.out);

        Result list = RunCommand(tool_ + " -s " + table);
        EXPECT_EQ(0, list.status);
        // A hash table lists its entries in no useful order, so the lines are compared as a set.
        std::set<std::string> lines;
        std::istringstream in(list.out);
        for (std::string line; std::getline(in, line);) lines.insert(line);
        EXPECT_EQ((std::set<std::string>{"alpha one", "beta two words", "gamma first  continued"}),
                  lines);
    }
}

TEST_F(VornmapTest, StoredKeysCarryTheirNulByte) {
    std::string src = dir_ + "/t";
    std::ofstream(src) << "k v\n";
    ASSERT_EQ(0, RunCommand(tool_ + " hash:" + src).status);
    // The outside dump tool shows the stored bytes; the key ends in NUL (\00).
    Result dump = RunCommand("db5.3_dump -p " + src + ".db");
    EXPECT_NE(std::string::npos, dump.out.find("k\\00")) << dump.out;
}

TEST_F(VornmapTest, ClearErrors) {
    std::string bad = dir_ + "/bad";
    // The faulty line is the second one, after a valid entry, so the build fails with an entry
    // already read.
    std::ofstream(bad) << "good value\nlonely\n";
    // A build of a missing table names the source file, while a query names the ".db" file,
    // because a query does not open the source.
    struct {
        std::string args;
        int status;
        std::string message;
    } cases[] = {
        {"hash:" + dir_ + "/missing", 1,
         "open source file " + dir_ + "/missing: No such file or directory"},
        {"hash:" + bad, 1, bad + ", line 2: expected \"key value\", found \"lonely\""},
        {"nosuch:" + bad, 1, "unknown table type \"nosuch\""},
        {"nocolon", 1, "bad table name \"nocolon\""},
        {"-q k hash:" + dir_ + "/missing", 1,
         "open database " + dir_ + "/missing.db: No such file or directory"},
        {"", 2, "usage:"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.args);
        Result r = RunCommand(tool_ + " " + c.args);
        EXPECT_EQ(c.status, r.status) << r.out;
        EXPECT_NE(std::string::npos, r.out.find(c.message)) << r.out;
    }
    // A failed build leaves no table behind.
    EXPECT_NE(0, access((bad + ".db").c_str(), F_OK));
}

}  // namespace
