// Tests for valid_hostname, valid_hostaddr and valid_hostliteral: every
// case with its exact warning, and silence when not complaining.

#include "config/valid_hostname.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/forked_check.h"
#include "common/log_capture.h"

using namespace vorn;

namespace {

struct HostCase {
    std::string text;
    int valid;
    std::string warning;  // expected warning when complaining ("" = none)
};

void check_cases(const char* what, int (*fn)(const char*, int),
                 const std::vector<HostCase>& cases) {
    for (const auto& c : cases) {
        {
            vorn_test::LogCapture cap;
            EXPECT_EQ(fn(c.text.c_str(), 1), c.valid) << what << "(\"" << c.text << "\")";
            std::string log = cap.text();
            if (c.warning.empty())
                EXPECT_EQ(log, "") << what << "(\"" << c.text << "\")";
            else
                EXPECT_NE(log.find(vorn_test::msg_line(c.warning)), std::string::npos)
                    << what << "(\"" << c.text << "\") logged: " << log;
            // Exactly one line at most.
            EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 1) << log;
        }
        vorn_test::LogCapture quiet;
        EXPECT_EQ(fn(c.text.c_str(), 0), c.valid) << what << "(\"" << c.text << "\")";
        EXPECT_EQ(quiet.text(), "") << what << "(\"" << c.text << "\") not complaining";
    }
}

TEST(ValidHostnameTest, Names) {
    std::string l63(63, 'a');
    std::string l64(64, 'a');
    // 255 and 256 characters made of valid labels of 63 and fewer.
    std::string n255 = l63 + "." + l63 + "." + l63 + "." + std::string(63, 'b');
    std::string n256 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b') + ".cc";
    ASSERT_EQ(n255.size(), 255u);
    ASSERT_EQ(n256.size(), 256u);
    const std::vector<HostCase> cases = {
        {"a_b.example", 1, ""},
        {"example.com", 1, ""},
        {"a-b", 1, ""},
        {l63 + ".com", 1, ""},
        {l64 + ".com", 0, "valid_hostname: hostname label too long: " + l64 + ".com"},
        {"", 0, "valid_hostname: empty hostname"},
        {"-a", 0, "valid_hostname: misplaced hyphen: -a"},
        {"a-", 0, "valid_hostname: misplaced hyphen: a-"},
        {"a-.b", 0, "valid_hostname: misplaced hyphen: a-.b"},
        {".a", 0, "valid_hostname: misplaced delimiter: .a"},
        {"a..b", 0, "valid_hostname: misplaced delimiter: a..b"},
        {"a.b.", 0, "valid_hostname: misplaced delimiter: a.b."},
        {"a b", 0, "valid_hostname: invalid character 32(decimal): a b"},
        {"a/b", 0, "valid_hostname: invalid character 47(decimal): a/b"},
        {"1.2.3.4", 1, "valid_hostname: numeric hostname: 1.2.3.4"},
        {"12-34", 1, "valid_hostname: numeric hostname: 12-34"},
        {n255, 1, ""},
        {n256, 0, "valid_hostname: bad length 256 for " + n256.substr(0, 100) + "..."},
    };
    check_cases("valid_hostname", valid_hostname, cases);
}

TEST(ValidHostnameTest, Addresses) {
    const std::vector<HostCase> cases = {
        {"1.2.3.4", 1, ""},
        {"255.255.255.255", 1, ""},
        {"10.0.0.0", 1, ""},
        {"", 0, "valid_hostaddr: empty address"},
        {"0.1.2.3", 0, "valid_hostaddr: bad initial octet value: 0.1.2.3"},
        {"1.2.3", 0, "valid_hostaddr: invalid octet count: 1.2.3"},
        {"1.2.3.4.5", 0, "valid_hostaddr: invalid octet count: 1.2.3.4.5"},
        {"1.2.3.256", 0, "valid_hostaddr: invalid octet value: 1.2.3.256"},
        {"1..2.3", 0, "valid_hostaddr: misplaced dot: 1..2.3"},
        {"1.2.3.4.", 0, "valid_hostaddr: misplaced dot: 1.2.3.4."},
        {".1.2.3", 0, "valid_hostaddr: misplaced dot: .1.2.3"},
        {"1.2.3.x", 0, "valid_hostaddr: invalid character 120(decimal): 1.2.3.x"},
        {"::1", 1, ""},
        {"fe80::1", 1, ""},
        {"::ffff:1.2.3.4", 1, ""},
        {"fe80::1%eth0", 0, "valid_hostaddr: invalid character 37(decimal): fe80::1%eth0"},
    };
    check_cases("valid_hostaddr", valid_hostaddr, cases);
}

TEST(ValidHostnameTest, Literals) {
    std::string long_lit = "[" + std::string(98, '1') + "]";  // ']' at position 99
    std::string too_long = "[" + std::string(99, '1') + "]";  // ']' at position 100
    const std::vector<HostCase> cases = {
        {"[1.2.3.4]", 1, ""},
        {"[::1]", 1, ""},
        {"1.2.3.4", 0, "valid_hostliteral: '[' expected at start: 1.2.3.4"},
        {"[1.2.3.4", 0, "valid_hostliteral: ']' expected at end: [1.2.3.4"},
        {"[1.2.3.4]x", 0, "valid_hostliteral: unexpected text after ']': [1.2.3.4]x"},
        {"[1.2.3]", 0, "valid_hostaddr: invalid octet count: 1.2.3"},
        {"[]", 0, "valid_hostaddr: empty address"},
        {long_lit, 0, "valid_hostaddr: invalid octet value: " + std::string(98, '1')},
        {too_long, 0, "valid_hostliteral: too much text: " + too_long.substr(0, 100)},
    };
    check_cases("valid_hostliteral", valid_hostliteral, cases);
}

}  // namespace
