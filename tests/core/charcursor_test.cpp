#include "core/charcursor.h"

#include <gtest/gtest.h>

using vorn::CharacterIterator;
using vorn::StringCharCursor;
using vorn::VornString_Base;

namespace {

const char DONE = CharacterIterator::DONE;

TEST(CharCursor, DoneIsASignedCharValue) {
    EXPECT_EQ(static_cast<int>(DONE), -1);
    EXPECT_EQ(static_cast<int>(static_cast<signed char>(DONE)), static_cast<int>(DONE));
}

// One cursor over "abc", a sequence of moves with the result and index each
// must produce.
TEST(CharCursor, MovesClampAndYieldDone) {
    const VornString_Base text("abc");
    StringCharCursor c(text);
    struct Step {
        const char* op;
        int arg;
        char result;
        int index;
    } steps[] = {
        {"current", 0, 'a', 0},    {"previous", 0, DONE, 0}, {"setIndex", 2, 'c', 2},
        {"next", 0, DONE, 3},      {"next", 0, DONE, 3},     {"current", 0, DONE, 3},
        {"previous", 0, 'c', 2},   {"setIndex", 5, DONE, 3}, {"setIndex", 1, 'b', 1},
        {"setIndex", -4, DONE, 0}, {"next", 0, 'b', 1},      {"last", 0, DONE, 3},
        {"first", 0, 'a', 0},
    };
    for (const Step& s : steps) {
        const std::string op = s.op;
        char r;
        if (op == "current")
            r = c.current();
        else if (op == "next")
            r = c.next();
        else if (op == "previous")
            r = c.previous();
        else if (op == "setIndex")
            r = c.setIndex(s.arg);
        else if (op == "first")
            r = c.first();
        else
            r = c.last();
        EXPECT_EQ(r, s.result) << op << "(" << s.arg << ")";
        EXPECT_EQ(c.getIndex(), s.index) << op << "(" << s.arg << ")";
    }
    EXPECT_EQ(c.getBeginIndex(), 0);
    EXPECT_EQ(c.getEndIndex(), 3);
}

TEST(CharCursor, BoundsFollowTheTextAtEachCall) {
    VornString_Base text("abcdef");
    StringCharCursor c(text);
    c.setIndex(5);
    text.set("ab");  // the text shrinks under the cursor
    EXPECT_EQ(c.current(), DONE);
    EXPECT_EQ(c.getEndIndex(), 2);
    EXPECT_EQ(c.previous(), 0);  // index 4: beyond the text reads as 0
    EXPECT_EQ(c.getIndex(), 4);
    EXPECT_EQ(c.next(), DONE);
    EXPECT_EQ(c.getIndex(), 2);
    const VornString_Base empty;
    StringCharCursor e(empty);
    EXPECT_EQ(e.current(), DONE);
    EXPECT_EQ(e.first(), DONE);
    EXPECT_EQ(e.next(), DONE);
    EXPECT_EQ(e.getIndex(), 0);
}

TEST(CharCursor, RegionMatches) {
    const VornString_Base text("abc");
    StringCharCursor c(text);
    EXPECT_EQ(c.regionMatches("abd", 0, 3), 0);
    EXPECT_EQ(c.getIndex(), 0);
    EXPECT_EQ(c.regionMatches("ab", 0, 2), 1);
    EXPECT_EQ(c.getIndex(), 2);
    c.first();
    EXPECT_EQ(c.regionMatchesIgnoreCase("ABC", 0, 3), 1);
    EXPECT_EQ(c.getIndex(), 3);
    c.first();
    EXPECT_EQ(c.regionMatches("xxbc", 2, 2), 0);  // offset into the text
    c.setIndex(1);
    EXPECT_EQ(c.regionMatches("xxbc", 2, 2), 1);
    EXPECT_EQ(c.regionMatches("zz", 0, 0), 1);
    EXPECT_EQ(c.getIndex(), 3);
    // Running past the end compares DONE with the text's byte.
    c.setIndex(2);
    EXPECT_EQ(c.regionMatches("cd", 0, 2), 0);
    EXPECT_EQ(c.getIndex(), 2);
    const char with_done[] = {'c', DONE, 0};
    EXPECT_EQ(c.regionMatches(with_done, 0, 2), 1);
    c.setIndex(2);
    EXPECT_EQ(c.regionMatchesIgnoreCase(with_done, 0, 2), 0);  // DONE never matches here
    EXPECT_EQ(c.getIndex(), 2);
    const VornString_Base high("\xc4x");
    StringCharCursor h(high);
    EXPECT_EQ(h.regionMatchesIgnoreCase("\xe4X", 0, 2), 0);  // only ASCII folds
    EXPECT_EQ(h.regionMatchesIgnoreCase("\xc4X", 0, 2), 1);
}

TEST(CharCursor, Subseq) {
    const VornString_Base text("abcd");
    StringCharCursor c(text);
    VornString_Base out(">");
    c.setIndex(3);
    c.subseq(out, 1, 3);
    EXPECT_STREQ(out.c_str(), ">bc");
    EXPECT_EQ(c.getIndex(), 3);
    c.setIndex(2);
    c.subseq(out, 10);
    EXPECT_STREQ(out.c_str(), ">bccd");
    EXPECT_EQ(c.getIndex(), 4);
    // A negative begin clamps the cursor to 0 but yields DONE, and the walk
    // still counts from begin: the first character is skipped.
    VornString_Base all;
    c.subseq(all, -2, 9);
    EXPECT_STREQ(all.c_str(), "bcd");
    EXPECT_EQ(c.getIndex(), 4);
}

}  // namespace
