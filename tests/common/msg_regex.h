// Regular expressions for death tests of the diagnostics. gtest matches
// death-test output with POSIX extended regular expressions, so message
// text is escaped before it is used as a pattern.
#ifndef VORN_TESTS_COMMON_MSG_REGEX_H
#define VORN_TESTS_COMMON_MSG_REGEX_H

#include <string>

namespace vorn_test {

// The text as a POSIX extended regular expression that matches it literally.
inline std::string regex_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

// The "YYYY/MM/DD_hh:mm:ss: " prefix that the stderr route writes.
inline const char* msg_time_regex() {
    return "[0-9]{4}/[0-9]{2}/[0-9]{2}_[0-9]{2}:[0-9]{2}:[0-9]{2}: ";
}

// The whole stderr of the child is exactly this one message line.
inline std::string msg_only(const std::string& text) {
    return std::string("^") + msg_time_regex() + regex_escape(text) + "\n$";
}

}  // namespace vorn_test

#endif
