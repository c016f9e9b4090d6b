/*
 * Feeds short texts to readlline and compares the joined logical lines, the line counter and the
 * warnings on stderr with what is expected. The helper all_lines wraps the text in a stream and
 * calls readlline until it returns null, passing one counter through the calls so that numbering
 * carries on. Tests that compare stderr set up logging first, start the capture, run the helper
 * and then fetch the captured text.
 */
#include "util/readlline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/msg_regex.h"
#include "common/pipe_stream.h"
#include "util/msg.h"

using namespace vorn;
using vorn_test::msg_only;
using vorn_test::stream_over;

namespace {

// lineno is the counter after the call, the number of newlines consumed so far, not the place
// where the logical line began.
struct Line {
    std::string text;
    int lineno;
};

// The buffer starts at 4 bytes so that longer lines have to grow it. A path, when given, becomes
// the stream name that warnings show.
std::vector<Line> all_lines(const std::string& input, const char* path = nullptr) {
    VSTREAM* fp = stream_over(input);
    if (path) vstream_control(fp, VSTREAM_CTL_PATH, path, VSTREAM_CTL_END);
    VSTRING* buf = vstring_alloc(4);
    std::vector<Line> out;
    int lineno = 0;
    while (readlline(buf, fp, &lineno) != nullptr) out.push_back({vstring_str(buf), lineno});
    vstring_free(buf);
    vstream_fclose(fp);
    return out;
}

// In the first case three physical lines are consumed: the note is dropped and "  c" is appended
// with its blanks, giving "a = b  c" and 3. A last line without a newline is not counted, so "x =
// 1\n y" reports 1.
TEST(ReadllineTest, LogicalLines) {
    initStderrlog();
    struct {
        const char* what;
        std::string input;
        std::vector<Line> want;
    } cases[] = {
        {"continuation joined, comment inside dropped",
         "a = b\n# note\n  c\nd = e\n",
         {{"a = b  c", 3}, {"d = e", 4}}},
        {"blank and comment lines skipped", "\n   \n# x\n\t# y\nk = v\n\n", {{"k = v", 6}}},
        {"no final newline", "x = 1\n y", {{"x = 1 y", 1}}},
        {"tab continues", "x\n\ty\nz", {{"x\ty", 2}, {"z", 2}}},
        {"empty input", "", {}},
        {"only comments", "# a\n#b\n", {}},
        {"comment after the last line", "a\n# tail\n", {{"a", 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::testing::internal::CaptureStderr();
        auto got = all_lines(c.input);
        EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
        // Must stop the test on a mismatch, because the loop below indexes want by the size of
        // got.
        ASSERT_EQ(c.want.size(), got.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(c.want[i].text, got[i].text) << i;
            EXPECT_EQ(c.want[i].lineno, got[i].lineno) << i;
        }
    }
}

TEST(ReadllineTest, LeadingWhitespaceIsDroppedWithAWarning) {
    initStderrlog();
    ::testing::internal::CaptureStderr();
    auto got = all_lines("  indented = 1\nname = value\n", "main.conf");
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("name = value", got[0].text);
    EXPECT_EQ(2, got[0].lineno);
    EXPECT_TRUE(::testing::internal::RE::FullMatch(
        err,
        msg_only("main.conf: logical line must not start with whitespace: \"  indented = 1\"")))
        << err;

    ::testing::internal::CaptureStderr();
    // With no path set the warning says unknown_stream. The line has 41 characters, and the quoted
    // text is cut to the first 30, a space and 29 digits, followed by dots.
    got = all_lines(" 0123456789012345678901234567890123456789\n");
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(::testing::internal::RE::FullMatch(
        err, msg_only("unknown_stream: logical line must not start with whitespace: "
                      "\" 01234567890123456789012345678...\"")))
        << err;
}

TEST(ReadllineTest, NullLinenoIsAllowed) {
    VSTREAM* fp = stream_over("a\n b\n");
    VSTRING* buf = vstring_alloc(1);
    ASSERT_NE(nullptr, readlline(buf, fp, nullptr));
    EXPECT_STREQ("a b", vstring_str(buf));
    // The first call consumed both physical lines, so the second finds end of input, again without
    // a counter.
    EXPECT_EQ(nullptr, readlline(buf, fp, nullptr));
    vstring_free(buf);
    vstream_fclose(fp);
}

}  // namespace
