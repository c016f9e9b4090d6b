// File and FileReader: a file named by a path, its length, and a Reader of
// its bytes (characters are bytes; no charset conversion). The reader owns
// its descriptor and closes it on close() or destruction; File owns only its
// path. Used by letterkit to load stored messages. One thread per object.
#ifndef VORN_OSTER_FILE_H
#define VORN_OSTER_FILE_H

#include <cstdint>

#include "core/vornstring.h"
#include "oster/streams.h"

namespace vorn {

class File {
  public:
    explicit File(const VornString_Base& path) : m_path(path) {}
    explicit File(const char* path) : m_path(path) {}
    virtual ~File() {}

    const VornString_Base& getPath() const { return m_path; }
    // Size in bytes of a regular file; 0 for anything else (directory,
    // device, missing or unreadable path).
    int64_t length() const;
    // 1 when the path names an existing regular file, else 0.
    int isFile() const;
    int exists() const;

  private:
    VornString_Base m_path;
};

class FileReader : public Reader {
  public:
    // Opens the file for reading; a file that cannot be opened gives a
    // reader whose reads return -1 (ready() is 0).
    explicit FileReader(const File& file);
    explicit FileReader(const char* path);
    ~FileReader() override;
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    // Up to len bytes into buf + off; the number read, 0 at end of file
    // reached before any byte (never blocks on a regular file), -1 on error
    // or when closed. Interrupted reads are retried.
    int read(char* buf, int off, int len) override;
    int ready() override;
    void close() override;

    using Reader::read;
    // Reads up to n bytes into s, which afterwards holds exactly the bytes
    // read (never more than the file still had); room for n is reserved up
    // front, since a file's announced length is local and trusted. The
    // number read, or -1 when nothing could be read (s empty).
    int read(VornString_Base& s, int n);

  private:
    int m_fd;
};

}  // namespace vorn

#endif  // VORN_OSTER_FILE_H
