// Test helper: routes msg_* output to a temporary file for the lifetime of
// the object, so a test can check the exact warnings a function logged.
#ifndef VORN_TESTS_UTIL_LOG_CAPTURE_H
#define VORN_TESTS_UTIL_LOG_CAPTURE_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/msg.h"

namespace vorn_test {

class LogCapture {
  public:
    LogCapture() : saved_fd_(vorn::msg_log_fd), saved_opened_(vorn::msg_log_opened) {
        char path[] = "/tmp/vorn_log_XXXXXX";
        fd_ = mkstemp(path);
        if (fd_ >= 0) unlink(path);
        vorn::msg_log_opened = 0;
        vorn::msg_log_fd = fd_;
    }
    ~LogCapture() {
        vorn::msg_log_fd = saved_fd_;
        vorn::msg_log_opened = saved_opened_;
        if (fd_ >= 0) close(fd_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged so far.
    std::string text() const {
        std::string out;
        char buf[4096];
        ssize_t n;
        off_t off = 0;
        while ((n = pread(fd_, buf, sizeof(buf), off)) > 0) {
            out.append(buf, (size_t)n);
            off += n;
        }
        return out;
    }

  private:
    int fd_;
    int saved_fd_;
    int saved_opened_;
};

}  // namespace vorn_test

#endif
