// Small helpers shared by the dictionary and parameter-store tests: regex
// quoting for death-test messages, capture of msg_* output, temporary files.
#ifndef VORN_TESTS_CONFIG_CONFIG1_TEST_UTIL_H
#define VORN_TESTS_CONFIG_CONFIG1_TEST_UTIL_H

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "util/msg.h"

namespace config1_test {

// The text as a POSIX extended regex that matches it literally.
inline std::string Quote(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (strchr("\\^$.|?*+()[]{}", c)) out += '\\';
        out += c;
    }
    return out;
}

// Routes msg_* output into a temporary file for the life of the object.
class LogCapture {
  public:
    LogCapture() {
        char path[] = "/tmp/config1_log_XXXXXX";
        fd_ = mkstemp(path);
        unlink(path);
        saved_fd_ = vorn::msg_log_fd;
        vorn::msg_log_fd = fd_;
    }
    ~LogCapture() {
        vorn::msg_log_fd = saved_fd_;
        close(fd_);
    }
    std::string Text() const {
        std::string text;
        char buf[4096];
        ssize_t n;
        for (off_t off = 0; (n = pread(fd_, buf, sizeof(buf), off)) > 0; off += n)
            text.append(buf, (size_t)n);
        return text;
    }
    bool Contains(const std::string& needle) const {
        return Text().find(needle) != std::string::npos;
    }

  private:
    int fd_;
    int saved_fd_;
};

// A temporary file with the given content, removed at destruction.
class TempFile {
  public:
    explicit TempFile(const std::string& content) {
        char path[] = "/tmp/config1_file_XXXXXX";
        int fd = mkstemp(path);
        if (fd >= 0) {
            if (write(fd, content.data(), content.size()) != (ssize_t)content.size()) path[0] = 0;
            close(fd);
        }
        path_ = path;
    }
    ~TempFile() { unlink(path_.c_str()); }
    // Backdates the modification time, so that loading the file does not
    // wait for it to cool down.
    void Age(long seconds) const {
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = time(nullptr) - seconds;
        times[0].tv_nsec = times[1].tv_nsec = 0;
        utimensat(AT_FDCWD, path_.c_str(), times, 0);
    }
    const char* path() const { return path_.c_str(); }

  private:
    std::string path_;
};

}  // namespace config1_test

#endif
