// Regular expressions for death tests of the diagnostics: the whole stderr
// of the child must be exactly the given message lines, each in the
// "YYYY/MM/DD_hh:mm:ss: text" form that the stderr route writes.
#ifndef VORN_TESTS_UTIL_MSG_REGEX_H
#define VORN_TESTS_UTIL_MSG_REGEX_H

#include <string>

namespace vorn_test {

// Escapes text for a POSIX extended regular expression.
inline std::string regex_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

inline const char* msg_time_regex() {
    return "[0-9]{4}/[0-9]{2}/[0-9]{2}_[0-9]{2}:[0-9]{2}:[0-9]{2}: ";
}

// stderr holds exactly this one message line.
inline std::string msg_only(const std::string& text) {
    return std::string("^") + msg_time_regex() + regex_escape(text) + "\n$";
}

}  // namespace vorn_test

#endif
