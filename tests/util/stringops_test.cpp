// Tests of the in-place string helpers.
#include "util/stringops.h"

#include <gtest/gtest.h>

#include <string>

#include "util/mymalloc.h"

using namespace vorn;

namespace {

// right selects the last separator instead of the first: "a=b=c" gives "a" and "b=c" from the
// left, but "a=b" and "c" from the right.
struct SplitCase {
    const char* input;
    int c;
    bool right;
    const char* head;  // what is left in the buffer
    const char* rest;  // null: not found
};

TEST(StringopsTest, SplitAtAndSplitAtRight) {
    const SplitCase cases[] = {
        {"a=b=c", '=', false, "a", "b=c"},   {"a=b=c", '=', true, "a=b", "c"},
        {"abc", '=', false, "abc", nullptr}, {"abc", '=', true, "abc", nullptr},
        {"=x", '=', false, "", "x"},         {"x=", '=', true, "x", ""},
    };
    for (const SplitCase& tc : cases) {
        // The split functions write a null over the separator, so they get a copy and not the
        // string literal. c_str() then shows just the head, up to that null.
        std::string buf = tc.input;
        char* rest = tc.right ? split_at_right(&buf[0], tc.c) : split_at(&buf[0], tc.c);
        EXPECT_STREQ(tc.head, buf.c_str()) << tc.input;
        // A separator at the end gives an empty rest, as in "x=", which must stay distinct from
        // null for not found.
        if (tc.rest)
            EXPECT_STREQ(tc.rest, rest) << tc.input;
        else
            EXPECT_EQ(nullptr, rest) << tc.input;
    }
}

// Leading delimiters are skipped on each call, so the run " ,, " is one gap and yields no empty
// token. At the end bp rests on the terminating null, which makes further calls return null again.
TEST(StringopsTest, MystrtokSkipsDelimitersAndStopsAtEnd) {
    char buf[] = "  one,two ,, three  ";
    char* bp = buf;
    EXPECT_STREQ("one", mystrtok(&bp, ", "));
    EXPECT_STREQ("two", mystrtok(&bp, ", "));
    EXPECT_STREQ("three", mystrtok(&bp, ", "));
    EXPECT_EQ(nullptr, mystrtok(&bp, ", "));
    EXPECT_EQ('\0', *bp);
    EXPECT_EQ(nullptr, mystrtok(&bp, ", "));

    char delims_only[] = " ,, ";
    bp = delims_only;
    EXPECT_EQ(nullptr, mystrtok(&bp, ", "));
    // The text has four characters, so bp must have moved to its terminating null.
    EXPECT_EQ(delims_only + 4, bp);
}

struct NamevalCase {
    const char* input;
    const char* error;  // null: success
    const char* name;
    const char* value;
};

// An empty name is accepted before '=', as in "=b", but blank input is reported as a missing name.
// The results are compared while buf is still alive, since the function works on that buffer.
TEST(StringopsTest, SplitNameval) {
    const NamevalCase cases[] = {
        {"  a  =  b  ", nullptr, "a", "b"},
        {"a=b", nullptr, "a", "b"},
        {"name = two words \t", nullptr, "name", "two words"},
        {"a=", nullptr, "a", ""},
        {"=b", nullptr, "", "b"},
        {"a b", "missing '=' after attribute name", nullptr, nullptr},
        {"a", "missing '=' after attribute name", nullptr, nullptr},
        {"   ", "missing attribute name", nullptr, nullptr},
        {"", "missing attribute name", nullptr, nullptr},
    };
    for (const NamevalCase& tc : cases) {
        std::string buf = tc.input;
        char* name = nullptr;
        char* value = nullptr;
        const char* err = split_nameval(&buf[0], &name, &value);
        if (tc.error) {
            EXPECT_STREQ(tc.error, err) << '"' << tc.input << '"';
        } else {
            ASSERT_EQ(nullptr, err) << '"' << tc.input << '"' << err;
            EXPECT_STREQ(tc.name, name) << tc.input;
            EXPECT_STREQ(tc.value, value) << tc.input;
        }
    }
}

TEST(StringopsTest, TrimblanksWritesNothing) {
    char buf[] = "ab c  \t ";
    // The result points just past the last nonblank character, 4 for "ab c". A length of 0 means
    // the whole string; with 3 the blank at index 2 is trimmed, giving 2.
    EXPECT_EQ(buf + 4, trimblanks(buf, 0));
    EXPECT_EQ(buf + 2, trimblanks(buf, 3));  // only "ab " is looked at
    EXPECT_STREQ("ab c  \t ", buf);
    char blank[] = "   ";
    // With nothing but blanks the scan must stop at the start of the buffer.
    EXPECT_EQ(blank, trimblanks(blank, 0));
}

TEST(StringopsTest, SmallHelpers) {
    char mixed[] = "MiXeD 123";
    EXPECT_EQ(mixed, lowercase(mixed));
    EXPECT_STREQ("mixed 123", mixed);

    struct {
        const char* s;
        // 1 needs at least one character and nothing but digits, so the empty string, blanks and a
        // sign give 0.
        int expect;
    } digits[] = {{"", 0}, {"0", 1}, {"123", 1}, {"12a", 0}, {" 1", 0}, {"-1", 0}};
    for (auto& tc : digits) EXPECT_EQ(tc.expect, alldig(tc.s)) << '"' << tc.s << '"';

    // Qualified because the C library may declare a basename too, which would make the plain name
    // ambiguous. A trailing slash gives an empty result.
    EXPECT_STREQ("c", vorn::basename("/a/b/c"));
    EXPECT_STREQ("c", vorn::basename("c"));
    EXPECT_STREQ("", vorn::basename("/a/"));

    // The list ends at a null pointer. The cast matters, because a bare 0 would be passed through
    // the variable arguments as an int. The result is allocated and must be released with myfree.
    char* s = concatenate("a", "", "bc", "/", "d", (char*)0);
    EXPECT_STREQ("abc/d", s);
    myfree(s);
    s = concatenate("only", (char*)0);
    EXPECT_STREQ("only", s);
    myfree(s);
    s = mail_pathname("private", "proxymap");
    EXPECT_STREQ("private/proxymap", s);
    myfree(s);
}

}  // namespace
