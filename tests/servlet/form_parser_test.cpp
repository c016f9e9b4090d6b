// URL-encoded form decoding: query strings and form bodies against the
// parameter lists they must give, malformed and four-digit escapes, and the
// byte queue under them.

#include "servlet/form_parser.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace vorn;
using Params = std::map<std::string, std::vector<std::string>>;

// A byte source over a fixed text.
class TextSource : public InputStream {
  public:
    // Takes the text by value and moves it in, so the source owns its bytes and may outlive the
    // argument.
    explicit TextSource(std::string t) : text(std::move(t)) {}
    int read() override {
        // The end can be read repeatedly: neither pos nor count moves, so pos stops exactly at the
        // text size, which the body cases check.
        if (pos >= text.size()) return -1;
        ++count;
        // The cast keeps byte 0xFF as 255. As a plain signed char it would become -1 and look like
        // the end of input.
        return static_cast<unsigned char>(text[pos++]);
    }
    std::string text;
    size_t pos = 0;
};

// Copies the parser's map into standard containers, so that one comparison covers names, values
// and value order. Lengths are passed explicitly to keep NUL bytes.
Params to_params(const Vorn_StringArrayMap& map) {
    Params out;
    for (auto it = map.begin(); it != map.end(); ++it) {
        // Indexing creates the entry before any value is copied, so a name with an empty list
        // would still show up and fail the comparison.
        std::vector<std::string>& values = out[std::string(it->first.data(), it->first.length())];
        for (uint32_t i = 0; i < it->second.length(); ++i)
            values.emplace_back(it->second[i].data(), it->second[i].length());
    }
    return out;
}

VornString_Base vs(const std::string& s) {
    return VornString_Base(s.data(), static_cast<int32_t>(s.size()));
}

// The name becomes part of the test name, so it may hold only letters, digits and underscores and
// must be unique within one instantiation.
struct FormCase {
    const char* name;
    std::string input;
    Params expected;
};
// Found by GoogleTest through argument-dependent lookup; a failure then shows the case name
// instead of a dump of the struct.
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

// Cases that decode the same from a query string and from a body.
std::vector<FormCase> common_cases() {
    // The odd bytes follow from counting a bad or missing hex digit as -1, as toHex does. For %zz
    // that is -1 * 16 - 1 = -17, byte 0xEF; for a cut %4 it is 4 * 16 - 1 = 63, a question mark. A
    // lone surrogate such as D800 has no UTF-8 form and becomes U+FFFD, bytes EF BF BD. The
    // literal before "A" is split because A is a hex digit and would extend the escape.
    return {
        {"repeated_names_keep_order", "a=1&b=2&a=3", {{"a", {"1", "3"}}, {"b", {"2"}}}},
        {"three_values_in_order", "k=1&k=2&k=3", {{"k", {"1", "2", "3"}}}},
        {"plus_and_hex_escapes", "x+y=%41%42", {{"x y", {"AB"}}}},
        {"lower_case_hex", "a=%e4%b8%ad", {{"a", {"\xe4\xb8\xad"}}}},
        {"empty_separators_then_name_only", "&&a", {{"a", {""}}}},
        {"empty_name_dropped", "=v", {}},
        {"empty_input", "", {}},
        {"equals_inside_value", "a=1=2", {{"a", {"1=2"}}}},
        {"bad_digits_compute_from_minus_one", "%zz=1", {{"\xef", {"1"}}}},
        {"cut_escape_at_end", "a=%4", {{"a", {"?"}}}},
        {"lone_percent_at_end", "a=%", {{"a", {"\xef"}}}},
        {"unicode_escape_is_utf8",
         "a=%u4E2D%u00e9%u0041",
         {{"a",
           {"\xe4\xb8\xad\xc3\xa9"
            "A"}}}},
        {"unicode_surrogate_half", "a=%uD800", {{"a", {"\xef\xbf\xbd"}}}},
        {"unicode_bad_digit_takes_last_two", "a=%u00zz", {{"a", {"\xef"}}}},
        {"unicode_cut_short", "a=%u12", {{"a", {"\xef"}}}},
        {"value_longer_than_the_ring",
         "v=" + std::string(300, 'x'),
         {{"v", {std::string(300, 'x')}}}},
        {"escaped_value_longer_than_the_ring",
         "v=" +
             [] {
                 std::string s;
                 // 900 input bytes decode to 300, so the decoded value alone exceeds the 255 bytes
                 // the ring holds.
                 for (int i = 0; i < 300; ++i) s += "%41";
                 return s;
             }(),
         {{"v", {std::string(300, 'A')}}}},
    };
}

// Query strings and bodies have separate fixtures, so the common list can run through both parsers
// while each also gets cases of its own.
class QueryCases : public ::testing::TestWithParam<FormCase> {};
TEST_P(QueryCases, Decode) {
    FormParser parser;
    Vorn_StringArrayMap map;
    // Although gb2312 is passed, the expected bytes of percent escapes are the raw ones, and %u
    // escapes come out as UTF-8.
    parser.parseQueryString(map, vs(GetParam().input), VornString_Base("gb2312"));
    EXPECT_EQ(GetParam().expected, to_params(map));
}

class BodyCases : public ::testing::TestWithParam<FormCase> {};
TEST_P(BodyCases, Decode) {
    FormParser parser;
    Vorn_StringArrayMap map;
    TextSource source(GetParam().input);
    parser.parsePostData(map, source, VornString_Base("gb2312"));
    EXPECT_EQ(GetParam().expected, to_params(map));
    // Also holds for cut escapes and dropped names: malformed input must not stop the reading
    // early.
    EXPECT_EQ(GetParam().input.size(), source.pos);  // read to the end
}

INSTANTIATE_TEST_SUITE_P(Common, QueryCases, ::testing::ValuesIn(common_cases()),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Common, BodyCases, ::testing::ValuesIn(common_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Where the two differ: blanks belong to names and values in a query string;
// in a body a name ends at a blank and blanks around '=' are skipped.
INSTANTIATE_TEST_SUITE_P(QueryOnly, QueryCases,
                         ::testing::ValuesIn(std::vector<FormCase>{
                             {"only_leading_blanks_skipped", " a = b", {{"a ", {" b"}}}},
                             {"blank_inside_name", "a b=1", {{"a b", {"1"}}}},
                             {"high_byte_is_no_digit",
                              "a=%\x80"
                              "A",
                              {{"a", {"\xfa"}}}},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });
// In "a b" the blank ends the name and, with no equals sign following, b is taken as the value.
// Blanks after a value has begun belong to it, hence "2  ". The 0xFF byte counts as digit -1, so
// with A the result is -16 + 10 = -6, byte 0xFA.
INSTANTIATE_TEST_SUITE_P(
    BodyOnly, BodyCases,
    ::testing::ValuesIn(std::vector<FormCase>{
        {"blanks_around_equals", "a = b&c", {{"a", {"b"}}, {"c", {""}}}},
        {"blank_ends_a_name", "a b", {{"a", {"b"}}}},
        {"blank_inside_value", "a=1 2", {{"a", {"1 2"}}}},
        {"line_end_kept_in_value", "a=1\r\n", {{"a", {"1\r\n"}}}},
        {"leading_and_trailing_blanks", "  &a=1&&b=2  ", {{"a", {"1"}}, {"b", {"2  "}}}},
        {"high_byte_is_a_digit_source",
         "a=%\xff"
         "A",
         {{"a", {"\xfa"}}}},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// Values are appended in the order of the parse calls: the query's 1 comes before the body's 2
// under the same name.
TEST(FormParser, AddsToTheMapWithoutClearingIt) {
    FormParser parser;
    Vorn_StringArrayMap map;
    parser.parseQueryString(map, VornString_Base("a=1"), VornString_Base(""));
    TextSource body("a=2&b=3");
    parser.parsePostData(map, body, VornString_Base(""));
    EXPECT_EQ((Params{{"a", {"1", "2"}}, {"b", {"3"}}}), to_params(map));
}

TEST(FormParser, ManyValuesOfOneNameKeepTheirOrder) {
    // Lists grow in steps; every value must survive each step, in order.
    std::string query;
    std::vector<std::string> expected;
    // The values are all different, so a lost, doubled or swapped one changes the list.
    for (int i = 0; i < 1000; ++i) {
        query += (i ? "&v=" : "v=") + std::to_string(i);
        expected.push_back(std::to_string(i));
    }
    FormParser parser;
    Vorn_StringArrayMap map;
    parser.parseQueryString(map, vs(query), VornString_Base(""));
    EXPECT_EQ((Params{{"v", expected}}), to_params(map));
    // A copy holds exactly the values, not the spare room.
    const VornArray<VornString_Base> copy(map.find("v")->second);
    EXPECT_EQ(1000u, copy.length());
}

// Covers the edges of each digit range: '/' and ':' are the neighbours of '0' and '9', and 'g' and
// 'G' follow the last valid letters. The -1 input is what a read gives at the end of the data.
TEST(FormParser, ToHex) {
    const struct {
        int c, value;
    } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                 {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {-1, -1},  {0xE0, -1}};
    for (const auto& c : cases) EXPECT_EQ(c.value, toHex(c.c)) << c.c;
}

TEST(ByteToCharInputStream, ReadAndSkipLimits) {
    ByteToCharInputStream s;
    // On an empty queue available and read answer -1, while skip answers 0, the number of bytes
    // skipped.
    EXPECT_EQ(-1, s.available());
    EXPECT_EQ(-1, s.read());
    EXPECT_EQ(0, s.skip(5));  // empty
    for (char c : std::string("xyz")) s.addByte(c);
    char buf[8] = {};
    // These refused reads happen with three bytes queued and must consume none of them; the skip
    // below still finds all 3.
    EXPECT_EQ(-1, s.read(buf, 0, 0));
    EXPECT_EQ(-1, s.read(nullptr, 0, 1));
    EXPECT_EQ(-1, s.read(buf, -1, 1));
    EXPECT_EQ(-1, s.read(buf, 1, -1));
    EXPECT_EQ(-1, s.read(buf, 2, 0x7fffffff));  // offset + count overflows
    EXPECT_EQ(0, s.skip(0));
    EXPECT_EQ(3, s.skip(5));
    // The skip has emptied the queue, so a valid buffer and range still give -1.
    EXPECT_EQ(-1, s.read(buf, 0, 4));
    for (char c : std::string("abc")) s.addByte(c);
    // The offset applies to the buffer, not to the queue: a and b land at indexes 1 and 2, and c
    // stays queued.
    EXPECT_EQ(2, s.read(buf, 1, 2));
    EXPECT_EQ('a', buf[1]);
    EXPECT_EQ('b', buf[2]);
    EXPECT_EQ('c', s.read());
    s.close();
    EXPECT_EQ(1, s.isClosed());
}

TEST(ByteToCharInputStream, AFullRingSpillsInOrder) {
    ByteToCharInputStream s;
    // 255 bytes fill the ring; the 256th makes the queue spill into output.
    for (int i = 0; i < 600; ++i) s.addByte(i);
    EXPECT_GT(s.output.length(), 0);
    // Moves what is still in the ring behind the bytes spilled earlier, so output then holds all
    // 600 and a read finds nothing.
    s.drain();
    ASSERT_EQ(600, s.output.length());
    // Bytes wrap at 256, so index 300 must hold 44. ASSERT stops at the first mismatch instead of
    // reporting hundreds.
    for (int i = 0; i < 600; ++i) ASSERT_EQ(static_cast<char>(i), s.output[i]) << i;
    EXPECT_EQ(-1, s.read());
}

}  // namespace
