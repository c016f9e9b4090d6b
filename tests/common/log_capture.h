// Test helper: routes msg_* output to a temporary file for the lifetime of
// the object, so a test can check the exact diagnostics a function wrote.
// The routing and the verbose level are put back on destruction, so a test
// may raise msg_verbose inside the capture.
#ifndef VORN_TESTS_COMMON_LOG_CAPTURE_H
#define VORN_TESTS_COMMON_LOG_CAPTURE_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/msg.h"

namespace vorn_test {

class LogCapture {
  public:
    LogCapture()
        : saved_fd_(vorn::msg_log_fd),
          saved_opened_(vorn::msg_log_opened),
          saved_verbose_(vorn::msg_verbose) {
        char path[] = "/tmp/vorn_log_XXXXXX";
        fd_ = mkstemp(path);
        if (fd_ < 0) {
            // Without the file every check on the log would be meaningless.
            perror("LogCapture: mkstemp");
            abort();
        }
        unlink(path);
        vorn::msg_log_opened = 0;
        vorn::msg_log_fd = fd_;
    }
    ~LogCapture() {
        vorn::msg_log_fd = saved_fd_;
        vorn::msg_log_opened = saved_opened_;
        vorn::msg_verbose = saved_verbose_;
        close(fd_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged so far.
    std::string text() const {
        std::string out;
        char buf[4096];
        ssize_t n;
        for (off_t off = 0; (n = pread(fd_, buf, sizeof(buf), off)) > 0; off += n)
            out.append(buf, (size_t)n);
        return out;
    }
    bool contains(const std::string& what) const { return text().find(what) != std::string::npos; }
    // Number of (possibly overlapping) occurrences of what.
    int count(const std::string& what) const {
        std::string t = text();
        int n = 0;
        for (size_t pos = t.find(what); pos != std::string::npos; pos = t.find(what, pos + 1)) n++;
        return n;
    }

  private:
    int fd_;
    int saved_fd_;
    int saved_opened_;
    int saved_verbose_;
};

}  // namespace vorn_test

#endif
