// Test helpers: a temporary file with given content and a temporary
// directory, both removed when the object goes out of scope.
#ifndef VORN_TESTS_COMMON_TEMP_PATH_H
#define VORN_TESTS_COMMON_TEMP_PATH_H

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vorn_test {

// A temporary file with the given content. When the content cannot be
// written, path() is empty, so a test using it fails instead of reading a
// short file.
class TempFile {
  public:
    explicit TempFile(const std::string& content) {
        char path[] = "/tmp/vorn_file_XXXXXX";
        int fd = mkstemp(path);
        if (fd >= 0) {
            if (write(fd, content.data(), content.size()) != (ssize_t)content.size()) path[0] = 0;
            close(fd);
        }
        path_ = path;
    }
    ~TempFile() { unlink(path_.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Backdates the modification time, so that loading the file does not
    // wait for it to cool down.
    void age(long seconds) const {
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = time(nullptr) - seconds;
        times[0].tv_nsec = times[1].tv_nsec = 0;
        utimensat(AT_FDCWD, path_.c_str(), times, 0);
    }
    const char* path() const { return path_.c_str(); }

  private:
    std::string path_;
};

// A temporary directory, removed with everything in it. path() is empty
// when mkdtemp failed.
class TempDir {
  public:
    TempDir() {
        char templ[] = "/tmp/vorn_dir_XXXXXX";
        if (mkdtemp(templ)) path_ = templ;
    }
    ~TempDir() {
        if (!path_.empty()) (void)!system(("rm -rf '" + path_ + "'").c_str());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

}  // namespace vorn_test

#endif
