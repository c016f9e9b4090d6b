// Tests for match lists and the string, host name and address matchers:
// negation, parent-domain style, net/mask blocks and their fatal forms,
// pattern files and shared table patterns.

#include "config/match_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>

#include "config/dict.h"
#include "config/dict_ht.h"
#include "config/dict_open.h"
#include "util/argv.h"
#include "common/forked_check.h"
#include "util/htable.h"
#include "util/mymalloc.h"

using namespace vorn;

namespace {

// A table type for the tests: "memtest:<name>" is an internal table with a
// fixed content, and the number of opens per name is counted.
std::map<std::string, int> memtest_opens;

// Builds a new table on each call, so the counter shows whether a second use of the same name
// opened the table again or shared the first one. The counts are not reset between tests, so a
// test that checks a count needs a table name of its own, as with "shared" and "domains".
DICT* memtest_open(const char* name, int, int) {
    memtest_opens[name]++;
    HTABLE* table = htable_create(13);
    // The two domain keys differ in form on purpose: ".example.com" is hit by a lookup that keeps
    // the leading dot, "example.org" by one that drops it. The keys are in lower case, so "Alice"
    // or "MIXED.CASE" is found only if the matcher folds the name first.
    const char* keys[] = {".example.com", "example.org", "10.1.2.3", "alice", "mixed.case"};
    // The values are heap copies because myfree is handed over as their release function below; a
    // string literal could not be freed that way.
    for (const char* key : keys) htable_enter(table, key, mystrdup("ok"));
    return dict_ht_open(name, table, myfree);
}

// "failtest:<name>" cannot answer now: every lookup is a temporary failure.
const char* failtest_lookup(DICT*, const char*) {
    // A null result alone means "not found". Setting dict_errno is what turns it into a failed
    // lookup.
    dict_errno = 1;
    return nullptr;
}
void failtest_close(DICT* dict) { dict_free(dict); }
DICT* failtest_open(const char* name, int, int) {
    // No private fields follow the DICT, so its plain size is enough and the close function has
    // nothing else to release.
    DICT* dict = dict_alloc("failtest", name, sizeof(DICT));
    dict->lookup = failtest_lookup;
    dict->close = failtest_close;
    return dict;
}

// Registers both table types once, before the first test. Children started by run_in_child are
// forked from this process, so they inherit the registrations.
class MatchListTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dict_open_register("memtest", memtest_open);
        dict_open_register("failtest", failtest_open);
    }
};

// The 2 is the number of match functions that follow. match_list_match must then get as many
// strings, in the same order: the host name first, the address second. Tests that care about the
// address alone pass "unknown" as the name.
MATCH_LIST* host_list(int flags, const char* patterns) {
    return match_list_init(flags, patterns, 2, match_hostname, match_hostaddr);
}

// With MATCH_FLAG_PARENT, "b.c" covers itself and names below it, but the match must begin at a
// dot: "ab.c" ends in "b.c" and still gives 0. Without the flag a subdomain needs the pattern
// ".b.c", which in turn does not match "b.c" itself.
TEST_F(MatchListTest, HostnameLiteralStyles) {
    struct {
        int flags;
        const char* pattern;
        const char* name;
        int expect;
    } cases[] = {
        {MATCH_FLAG_PARENT, "b.c", "a.b.c", 1},
        {MATCH_FLAG_PARENT, "b.c", "b.c", 1},
        {MATCH_FLAG_PARENT, "b.c", "ab.c", 0},
        {MATCH_FLAG_PARENT, "B.C", "x.y.b.c", 1},
        {0, ".b.c", "a.b.c", 1},
        {0, ".b.c", "b.c", 0},
        {0, "b.c", "b.c", 1},
        {0, "b.c", "a.b.c", 0},
        {0, "b.c", "B.C", 1},
        {0, ".b.c", "ab.c", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(match_hostname(c.flags, c.name, c.pattern), c.expect)
            << "flags " << c.flags << " pattern " << c.pattern << " name " << c.name;
}

TEST_F(MatchListTest, NegationExcludesFromLaterPatterns) {
    MATCH_LIST* list = host_list(0, "!10.1.2.3, 10.0.0.0/8");
    EXPECT_EQ(match_list_match(list, "unknown", "10.1.2.3"), 0);
    EXPECT_EQ(match_list_match(list, "unknown", "10.4.5.6"), 1);
    EXPECT_EQ(match_list_match(list, "unknown", "192.0.2.1"), 0);
    match_list_free(list);

    // Two '!' cancel out.
    list = host_list(0, "!!10.1.2.3");
    EXPECT_EQ(match_list_match(list, "unknown", "10.1.2.3"), 1);
    EXPECT_EQ(match_list_match(list, "unknown", "10.1.2.4"), 0);
    match_list_free(list);

    // A negated name pattern excludes the host even when its address matches.
    list = host_list(MATCH_FLAG_PARENT, "!bad.example.com example.com 192.0.2.0/24");
    EXPECT_EQ(match_list_match(list, "bad.example.com", "192.0.2.7"), 0);
    // Either string can satisfy a pattern: here the name falls under example.com though the
    // address is in no listed block, and the next check matches by address alone.
    EXPECT_EQ(match_list_match(list, "good.example.com", "198.51.100.1"), 1);
    EXPECT_EQ(match_list_match(list, "other.net", "192.0.2.7"), 1);
    match_list_free(list);
}

TEST_F(MatchListTest, PatternSeparators) {
    // Commas, blanks, tabs, carriage returns and newlines all separate patterns, and a run of them
    // counts as one. The leading blank and " ,, " therefore add no empty entries, and five
    // patterns remain.
    ARGV* argv = match_list_parse(argv_alloc(1), " a,b\tc\r\nd ,, e");
    ASSERT_EQ(argv->argc, 5);
    EXPECT_STREQ(argv->argv[0], "a");
    EXPECT_STREQ(argv->argv[4], "e");
    // The array ends with a null pointer one past argc, so it can also be walked without the
    // count.
    EXPECT_EQ(argv->argv[5], nullptr);
    argv_free(argv);
}

TEST_F(MatchListTest, NetMaskBlocks) {
    struct {
        const char* pattern;
        const char* addr;
        int expect;
    } cases[] = {
        {"0.0.0.0/0", "1.2.3.4", 1},
        {"0.0.0.0/0", "255.255.255.255", 1},
        {"10.0.0.0/8", "10.255.0.1", 1},
        {"10.0.0.0/8", "11.0.0.1", 0},
        {"192.0.2.128/25", "192.0.2.200", 1},
        {"192.0.2.128/25", "192.0.2.100", 0},
        {"192.0.2.1/32", "192.0.2.1", 1},
        {"192.0.2.1", "192.0.2.1", 1},
        {"192.0.2.1", "192.0.2.2", 0},
        {"10.0.0.0/8", "host.example", 0},  // a name given as address
        {"host.example", "host.example", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(match_hostaddr(0, c.addr, c.pattern), c.expect) << c.pattern << " vs " << c.addr;
}

TEST_F(MatchListTest, BadNetMaskPatternsAreFatal) {
    struct {
        const char* pattern;
        const char* addr;
        const char* message;
    } cases[] = {
        {"10.0.0.0/33", "10.1.1.1", "bad net/mask pattern: 10.0.0.0/33"},
        {"10.0.0.0/x", "10.1.1.1", "bad net/mask pattern: 10.0.0.0/x"},
        {"10.0.0.0/", "10.1.1.1", "bad net/mask pattern: 10.0.0.0/"},
        {"10.0.0/8", "10.1.1.1", "bad net/mask pattern: 10.0.0/8"},
        {"10.0.0.0/99999999999999999999", "10.1.1.1",
         "bad net/mask pattern: 10.0.0.0/99999999999999999999"},
        {"10.0.0.0/8", "10.1..1", "match_hostaddr: bad address argument: 10.1..1"},
        {"10.1.0.0/8", "192.0.2.1",
         "net/mask pattern 10.1.0.0/8 has a non-null host portion; "
         "specify 10.0.0.0/8 if this is really what you want"},
    };
    for (const auto& c : cases) {
        // A fatal error ends the process with status 1, so each case runs in a forked child and
        // the loop goes on in the parent.
        auto r = vorn_test::run_in_child([&] {
            MATCH_LIST* list = host_list(0, c.pattern);
            match_list_match(list, "unknown", c.addr);
        });
        EXPECT_TRUE(r.exited && r.status == 1) << c.pattern << ": " << r.output;
        EXPECT_NE(r.output.find(vorn_test::msg_line(c.message)), std::string::npos)
            << c.pattern << ": " << r.output;
    }
    // Parsing alone checks nothing: the net/mask is judged when matched.
    MATCH_LIST* list = host_list(0, "10.1.0.0/8 10.0.0.0/99");
    match_list_free(list);
}

// A bad flag is a caller's error and not a configuration error, so it ends in abort(). The check
// is therefore on the signal, where the fatal cases look at exit status 1.
TEST_F(MatchListTest, BadFlagsPanic) {
    auto r = vorn_test::run_in_child([] { host_list(0x2, "x"); });
    EXPECT_EQ(r.signal, SIGABRT);
    EXPECT_NE(r.output.find(vorn_test::msg_line("match_list_init: bad flags 0x2")),
              std::string::npos)
        << r.output;
}

TEST_F(MatchListTest, PatternFile) {
    char path[] = "/tmp/match_list_test.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char text[] = "# trusted networks\n192.0.2.0/24, !198.51.100.7\n\n198.51.100.0/24\n";
    // sizeof counts the terminating null byte; subtracting one keeps it out of the file.
    ASSERT_EQ(write(fd, text, sizeof(text) - 1), (ssize_t)(sizeof(text) - 1));
    close(fd);

    std::string patterns = std::string("10.0.0.1 ") + path + " 203.0.113.0/24";
    MATCH_LIST* list = host_list(0, patterns.c_str());
    // File patterns take the file's place in the order.
    ASSERT_EQ(list->patterns->argc, 5);
    EXPECT_STREQ(list->patterns->argv[0], "10.0.0.1");
    EXPECT_STREQ(list->patterns->argv[1], "192.0.2.0/24");
    EXPECT_STREQ(list->patterns->argv[2], "!198.51.100.7");
    EXPECT_STREQ(list->patterns->argv[3], "198.51.100.0/24");
    EXPECT_STREQ(list->patterns->argv[4], "203.0.113.0/24");
    EXPECT_EQ(match_list_match(list, "unknown", "192.0.2.9"), 1);
    EXPECT_EQ(match_list_match(list, "unknown", "198.51.100.7"), 0);
    EXPECT_EQ(match_list_match(list, "unknown", "198.51.100.8"), 1);
    match_list_free(list);
    unlink(path);

    // The file is gone by now. Building the list is enough to fail, because pattern files are read
    // at that point, unlike net/mask patterns, which are judged when matched.
    auto r = vorn_test::run_in_child([&] { host_list(0, path); });
    EXPECT_TRUE(r.exited && r.status == 1) << r.output;
    EXPECT_NE(r.output.find(vorn_test::msg_line(std::string("match_list_parse: open file ") + path +
                                                ": No such file or directory")),
              std::string::npos)
        << r.output;
}

// The file's one pattern is its own path, so expanding it asks for the same file again. The
// nesting limit turns that endless recursion into a fatal error.
TEST_F(MatchListTest, PatternFileNamingItselfIsFatal) {
    char path[] = "/tmp/match_list_loop.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string text = std::string(path) + "\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
    auto r = vorn_test::run_in_child([&] { host_list(0, path); });
    unlink(path);
    EXPECT_TRUE(r.exited && r.status == 1) << r.output;
    EXPECT_NE(
        r.output.find(std::string("match_list_parse: pattern files nested too deeply: ") + path),
        std::string::npos)
        << r.output;
}

TEST_F(MatchListTest, TablePatternsAreRegisteredOnceAndShared) {
    MATCH_LIST* first = host_list(0, "!memtest:shared");
    MATCH_LIST* second = match_list_init(0, "memtest:shared", 1, match_string);
    // Two lists name the table, with different matchers and one of them negated, yet it was opened
    // once.
    EXPECT_EQ(memtest_opens["shared"], 1);
    ASSERT_NE(dict_handle("memtest:shared(0,100)"), nullptr);
    ASSERT_EQ(first->patterns->argc, 1);
    // The pattern is rewritten to the name under which the table is registered, so later matches
    // can find it by that name. The "!" belongs to the list and stays outside the registered name.
    EXPECT_STREQ(first->patterns->argv[0], "!memtest:shared(0,100)");
    EXPECT_STREQ(second->patterns->argv[0], "memtest:shared(0,100)");

    // The negated table excludes what it holds; the plain one matches it,
    // looked up in lower case.
    EXPECT_EQ(match_list_match(first, "unknown", "10.1.2.3"), 0);
    EXPECT_EQ(match_list_match(second, "Alice"), 1);
    EXPECT_EQ(match_list_match(second, "bob"), 0);
    match_list_free(first);
    match_list_free(second);
    // Freeing the lists leaves the table registered.
    EXPECT_NE(dict_handle("memtest:shared(0,100)"), nullptr);
}

// For deep.host.example.org with the flag, the lookups strip one label at a time until
// "example.org" is found. host.example.com fails with the flag because its parent is tried as
// "example.com", without the dot the stored key has.
TEST_F(MatchListTest, TableHostnameParentLookups) {
    struct {
        int flags;
        const char* name;
        int expect;
    } cases[] = {
        // Keys tried without the flag: host.example.com, .example.com, .com
        {0, "host.example.com", 1},
        {0, "example.com", 0},
        {0, "host.example.org", 0},
        {0, "example.org", 1},
        // With the flag: host.example.org, example.org, org
        {MATCH_FLAG_PARENT, "host.example.org", 1},
        {MATCH_FLAG_PARENT, "deep.host.example.org", 1},
        {MATCH_FLAG_PARENT, "host.example.com", 0},
        {MATCH_FLAG_PARENT, "MIXED.CASE", 1},
    };
    for (const auto& c : cases) {
        MATCH_LIST* list = host_list(c.flags, "memtest:domains");
        EXPECT_EQ(match_list_match(list, c.name, "192.0.2.1"), c.expect)
            << "flags " << c.flags << " name " << c.name;
        match_list_free(list);
    }
    // Eight lists were built and freed in turn. One open shows that the table outlives each list.
    EXPECT_EQ(memtest_opens["domains"], 1);
}

// Each matcher must stop on a failed lookup and not report "no match", since a negated table would
// then silently exclude nothing.
TEST_F(MatchListTest, TemporaryTableFailureIsFatal) {
    struct {
        int (*fn)(int, const char*, const char*);
        const char* text;
    } cases[] = {{match_string, "x"}, {match_hostname, "a.b"}, {match_hostaddr, "1.2.3.4"}};
    for (const auto& c : cases) {
        auto r = vorn_test::run_in_child([&] {
            MATCH_LIST* list = match_list_init(0, "failtest:down", 1, c.fn);
            match_list_match(list, c.text);
        });
        EXPECT_TRUE(r.exited && r.status == 1) << r.output;
        EXPECT_NE(r.output.find(vorn_test::msg_line("failtest:down(0,100): table lookup problem")),
                  std::string::npos)
            << r.output;
    }
}

TEST_F(MatchListTest, MatchStringIgnoresCase) {
    MATCH_LIST* list = match_list_init(0, "!Forbidden, Permit", 1, match_string);
    EXPECT_EQ(match_list_match(list, "PERMIT"), 1);
    // This 0 comes from the negated entry, the next one from reaching the end of the list.
    EXPECT_EQ(match_list_match(list, "forbidden"), 0);
    EXPECT_EQ(match_list_match(list, "other"), 0);
    match_list_free(list);
}

}  // namespace
