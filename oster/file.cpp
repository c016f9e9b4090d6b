// File and FileReader over open(2)/read(2).
#include "oster/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vorn {

// Answers questions about a path with stat and reads files through a raw descriptor. File queries
// the file system on each call, so answers may change between calls. FileReader opens in its
// constructor; a failed open shows only as a closed reader, whose reads return -1.
int64_t File::length() const {
    struct stat st;
    if (m_path.length() == 0 || stat(m_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<int64_t>(st.st_size);
}

int File::isFile() const {
    struct stat st;
    return m_path.length() > 0 && stat(m_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int File::exists() const {
    struct stat st;
    // stat follows symbolic links, so a link whose target is missing counts as absent.
    return m_path.length() > 0 && stat(m_path.c_str(), &st) == 0;
}

namespace {
int openForReading(const char* path) {
    if (!path || !*path) return -1;
    // O_NONBLOCK keeps a FIFO named by mistake from hanging the open.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    const int flags = fcntl(fd, F_GETFL);
    // The flag is needed only for the open; with it cleared, later reads wait for data.
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}
}  // namespace

FileReader::FileReader(const File& file)
    : Reader(nullptr), m_fd(openForReading(file.getPath().c_str())) {
    if (m_fd < 0) closed = 1;
}

FileReader::FileReader(const char* path) : Reader(nullptr), m_fd(openForReading(path)) {
    if (m_fd < 0) closed = 1;
}

FileReader::~FileReader() { close(); }

int FileReader::read(char* buf, int off, int len) {
    if (m_fd < 0 || closed || !buf || off < 0 || len < 0) return -1;
    if (len == 0) return 0;
    ssize_t got;
    do {
        // A signal arriving before any data is no failure, so the call is repeated. End of file
        // returns 0.
        got = ::read(m_fd, buf + off, static_cast<size_t>(len));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return -1;
    count += got;
    return static_cast<int>(got);
}

int FileReader::ready() { return m_fd >= 0 && !closed; }

void FileReader::close() {
    if (m_fd >= 0) ::close(m_fd);
    // Resetting the descriptor makes a second close harmless, such as the destructor's after an
    // explicit one.
    m_fd = -1;
    closed = 1;
}

int FileReader::read(VornString_Base& s, int n) {
    s.clear();
    if (n < 1) return 0;
    s.reserve(n);
    int total = 0;
    // At most capacity - 1 bytes fit, should the reservation have failed.
    const int room = n < s.capacity() - 1 ? n : s.capacity() - 1;
    // One read may deliver less than asked, so it goes on until room is filled. With n = 10 and 6
    // bytes left, it gets 6, then 0, and returns 6; the next call returns -1. An error after some
    // bytes also returns those bytes.
    while (total < room) {
        const int got = read(s.buffer(), total, room - total);
        if (got <= 0) break;
        total += got;
    }
    s.setLength(total);
    return total > 0 ? total : -1;
}

}  // namespace vorn
