#include "core/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using vorn::StringTokenizer;
using vorn::VornString_Base;

namespace {

// Drains a tokenizer, alternating hasNextToken/nextToken or calling
// nextToken alone, which must give the same tokens.
std::vector<std::string> tokens(const VornString_Base& text, const char* delims, int ret,
                                bool ask_first) {
    StringTokenizer t(text, delims, ret);
    std::vector<std::string> out;
    for (int guard = 0; guard < 100; ++guard) {
        if (ask_first) {
            if (!t.hasNextToken()) break;
            out.emplace_back(t.nextToken().c_str());
        } else {
            VornString_Base tok = t.nextToken();
            if (tok.length() == 0) break;
            out.emplace_back(tok.c_str());
        }
    }
    return out;
}

TEST(StringTokenizer, SplitsAsExpected) {
    struct Case {
        const char* text;
        const char* delims;
        int ret;
        std::vector<std::string> expect;
    } cases[] = {
        {"a&&b&", "&", 0, {"a", "b"}},
        {"a&&b", "&", 1, {"a", "&", "&", "b"}},
        {"", "&", 0, {}},
        {"a, b", ",", 0, {"a", " b"}},
        {"&&&", "&", 0, {}},
        {"x=1&y=2", "&=", 0, {"x", "1", "y", "2"}},
        {"en-us,fr;q=0.5", ",", 0, {"en-us", "fr;q=0.5"}},
        {"only", "&", 0, {"only"}},
        {"&lead", "&", 1, {"&", "lead"}},
        // Bytes 0x80-0xFF are negative characters, still found in the set.
        {"a\xb1"
         "b\xb1\xb1"
         "c",
         "\xb1",
         0,
         {"a", "b", "c"}},
        {"a\xb1"
         "b",
         "&",
         0,
         {"a\xb1"
          "b"}},
        // An empty set: the whole text is one token, and the loop ends.
        {"a&b", "", 0, {"a&b"}},
    };
    for (const Case& c : cases) {
        const VornString_Base text(c.text);
        for (bool ask : {true, false}) {
            if (!ask && c.ret == 0 && std::string(c.delims).empty()) continue;
            EXPECT_EQ(tokens(text, c.delims, c.ret, ask), c.expect)
                << "'" << c.text << "' delims '" << c.delims << "' ret " << c.ret
                << (ask ? " with hasNextToken" : " nextToken only");
        }
    }
}

TEST(StringTokenizer, PastTheEndGivesEmptyTokens) {
    const VornString_Base text("a&&b&");
    StringTokenizer t(text, "&");
    EXPECT_TRUE(t.hasNextToken());
    EXPECT_STREQ(t.nextToken().c_str(), "a");
    EXPECT_STREQ(t.nextToken().c_str(), "b");
    EXPECT_FALSE(t.hasNextToken());
    EXPECT_EQ(t.nextToken().length(), 0);
    EXPECT_EQ(t.nextToken().length(), 0);
    EXPECT_FALSE(t.hasNextToken());

    const VornString_Base empty;
    StringTokenizer e(empty, "&");
    EXPECT_FALSE(e.hasNextToken());
    EXPECT_EQ(e.nextToken().length(), 0);
}

TEST(StringTokenizer, RepeatedHasNextTokenSkipsNothingTwice) {
    const VornString_Base text("&a&b");
    StringTokenizer t(text, "&");
    EXPECT_TRUE(t.hasNextToken());
    EXPECT_TRUE(t.hasNextToken());
    EXPECT_STREQ(t.nextToken().c_str(), "a");
    EXPECT_TRUE(t.hasNextToken());
    EXPECT_STREQ(t.nextToken().c_str(), "b");
}

TEST(StringTokenizer, ScanPrimitives) {
    const VornString_Base text("ab&&c");
    StringTokenizer t(text, "&");
    EXPECT_EQ(t.skipDelimiters(2), 4);
    EXPECT_EQ(t.skipDelimiters(0), 0);
    EXPECT_EQ(t.scanToken(0), 2);
    EXPECT_EQ(t.scanToken(4), 5);
    StringTokenizer r(text, "&", 1);
    EXPECT_EQ(r.skipDelimiters(2), 2);
    EXPECT_EQ(r.scanToken(2), 3);
    StringTokenizer none(text, "");
    EXPECT_EQ(none.skipDelimiters(0), -1);
}

}  // namespace
