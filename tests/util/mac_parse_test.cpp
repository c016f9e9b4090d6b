// Tests of the macro-reference parser.
#include "util/mac_parse.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/log_capture.h"

using namespace vorn;

namespace {

using Calls = std::vector<std::pair<int, std::string>>;

// Passed to mac_parse as the opaque context pointer, so it has to outlive the call that fills it.
struct Recorder {
    Calls calls;
    int name_result = 0;  // returned for names
};

// Copies the text by its stored length, so the recorded string no longer depends on the parser's
// buffer. Literals return 0 and add nothing to the OR of the results; only names return the
// configured value.
int record(int type, VSTRING* buf, char* context) {
    Recorder* r = reinterpret_cast<Recorder*>(context);
    r->calls.emplace_back(type, std::string(vstring_str(buf), VSTRING_LEN(buf)));
    return type == MAC_PARSE_VARNAME ? r->name_result : 0;
}

constexpr int L = MAC_PARSE_LITERAL;
constexpr int N = MAC_PARSE_VARNAME;

// For a failing parse, calls holds what was delivered before the error: "lit$(a" still yields the
// literal "lit".
struct Case {
    const char* text;
    Calls calls;
    int result;
    const char* warning;  // null: none expected
};

TEST(MacParseTest, SplitsLiteralsAndNames) {
    const Case cases[] = {
        {"x$$y${a}z", {{L, "x$y"}, {N, "a"}, {L, "z"}}, 0, nullptr},
        {"$a$(b)${c}", {{N, "a"}, {N, "b"}, {N, "c"}}, 0, nullptr},
        {"$abc_9.def", {{N, "abc_9"}, {L, ".def"}}, 0, nullptr},
        {"${a{b}c}", {{N, "a{b}c"}}, 0, nullptr},         // same kind nests
        {"$(a{b)x", {{N, "a{b"}, {L, "x"}}, 0, nullptr},  // other kind is text
        {"plain", {{L, "plain"}}, 0, nullptr},
        {"$$", {{L, "$"}}, 0, nullptr},
        {"", {}, 0, nullptr},
        {"lit$(a", {{L, "lit"}}, MAC_PARSE_ERROR, "truncated macro reference: \"lit$(a\""},
        {"${a{b}", {}, MAC_PARSE_ERROR, "truncated macro reference: \"${a{b}\""},
        {"x$", {{L, "x"}}, MAC_PARSE_ERROR, "empty macro name: \"x$\""},
        {"a${}b", {{L, "a"}}, MAC_PARSE_ERROR, "empty macro name: \"a${}b\""},
        {"$-tail", {}, MAC_PARSE_ERROR, "empty macro name: \"$-tail\""},
    };
    for (const Case& tc : cases) {
        // A fresh capture for each case keeps the warning of one case from matching, or spoiling,
        // the check of the next.
        vorn_test::LogCapture log;
        Recorder r;
        int result = mac_parse(tc.text, record, reinterpret_cast<char*>(&r));
        EXPECT_EQ(tc.result, result) << tc.text;
        EXPECT_EQ(tc.calls, r.calls) << tc.text;
        if (tc.warning)
            EXPECT_NE(std::string::npos, log.text().find(tc.warning))
                << tc.text << ": " << log.text();
        else
            EXPECT_EQ("", log.text()) << tc.text;
    }
}

TEST(MacParseTest, ResultIsOrOfActionResults) {
    Recorder r;
    // Names return 4 and literals 0, so "a$b c" gives 0 | 4 | 0 = 4.
    r.name_result = 4;
    EXPECT_EQ(4, mac_parse("a$b c", record, reinterpret_cast<char*>(&r)));
    EXPECT_EQ((Calls{{L, "a"}, {N, "b"}, {L, " c"}}), r.calls);

    // An action that reports an error ends the scan like a parse error.
    Recorder e;
    // The first name already returns the error, so neither "$b" nor " tail" may reach the action.
    e.name_result = MAC_PARSE_ERROR;
    EXPECT_EQ(MAC_PARSE_ERROR, mac_parse("$a$b tail", record, reinterpret_cast<char*>(&e)));
    EXPECT_EQ((Calls{{N, "a"}}), e.calls);
}

}  // namespace
