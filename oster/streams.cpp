// Default behaviour of the stream bases and the BufferedWriter.
#include "oster/streams.h"

#include <cstdlib>
#include <cstring>

namespace vorn {

namespace {

// Piece size for reading into strings and for skipping: storage grows with
// the data that actually arrives.
constexpr int PIECE = 4096;

// Reads and discards up to n units through s.read(buf, off, len), in
// pieces; the number discarded. Serves the skip() of both readable bases.
template <class Stream>
long skip_in_pieces(Stream& s, long n) {
    // Every round overwrites the same scratch block, so skipping a long stretch costs fixed stack
    // space and no heap.
    char scratch[PIECE];
    long done = 0;
    while (done < n) {
        // Taking the smaller value while still in long keeps the cast to int in range. For n =
        // 10000 the requests are 4096, 4096 and 1808.
        int want = n - done < PIECE ? static_cast<int>(n - done) : PIECE;
        int got = s.read(scratch, 0, want);
        // A short read does not end the loop, only a result below 1 does, so the total may be less
        // than n.
        if (got < 1) break;
        done += got;
    }
    return done;
}

}  // namespace

// InputStream

InputStream::~InputStream() {}

long InputStream::tellp() { return count; }

int InputStream::available() { return closed ? -1 : 0; }

int InputStream::read(void* buf, int len) { return read(buf, 0, len); }

// Bytes stored before read() fails are still reported as a short count; the caller learns of the
// end on its next call. A len of 0 gives -1 here.
int InputStream::read(void* buf, int off, int len) {
    if (closed || !buf || off < 0 || len < 1) return -1;
    unsigned char* p = static_cast<unsigned char*>(buf) + off;
    int n = 0;
    while (n < len) {
        int c = read();
        if (c < 0) break;
        p[n++] = static_cast<unsigned char>(c);
    }
    return n > 0 ? n : -1;
}

long InputStream::skip(long n) {
    if (closed || n < 1) return 0;
    return skip_in_pieces(*this, n);
}

void InputStream::close() { closed = 1; }

// OutputStream

OutputStream::~OutputStream() {}

long OutputStream::tellp() { return count; }

int OutputStream::flush() { return 0; }

int OutputStream::write(const void* buf, int len) { return write(buf, 0, len); }

// A failure at byte i reports the i bytes already accepted, or -1 if it was the first. A len of 0
// passes the check and returns 0.
int OutputStream::write(const void* buf, int off, int len) {
    if (closed || !buf || off < 0 || len < 0) return -1;
    const unsigned char* p = static_cast<const unsigned char*>(buf) + off;
    for (int i = 0; i < len; ++i)
        if (write(static_cast<int>(p[i])) < 0) return i > 0 ? i : -1;
    return len;
}

void OutputStream::close() { closed = 1; }

// Reader

Reader::~Reader() {}

long Reader::tellp() { return count; }

int Reader::read() {
    char c;
    // Going through unsigned char keeps byte 0xFF at 255, distinct from the -1 that means no data.
    return read(&c, 0, 1) == 1 ? static_cast<unsigned char>(c) : -1;
}

int Reader::read(char* buf, int len) { return read(buf, 0, len); }

long Reader::skip(long n) {
    if (closed || n < 1) return 0;
    return skip_in_pieces(*this, n);
}

int Reader::ready() { return closed ? 0 : 1; }

int Reader::markSupported() { return 0; }

int Reader::mark(int) { return 0; }

void Reader::reset() {}

void Reader::close() { closed = 1; }

int Reader::read(VornString_Base& s, int n) {
    s.clear();
    return read(s, 0, n);
}

int Reader::read(VornString_Base& s, int off, int n) {
    if (off < 0 || off > s.length()) return -1;
    // The cut comes before any reading, so the characters after off are lost even when the first
    // read fails.
    s.setLength(off);
    if (n < 1) return 0;
    char piece[PIECE];
    int total = 0;
    while (total < n) {
        int want = n - total < PIECE ? n - total : PIECE;
        int got = read(piece, 0, want);
        if (got < 1) break;
        if (got > want) got = want;  // a misbehaving subclass never overruns s
        int before = s.length();
        s.append(piece, got);
        if (s.length() != before + got) break;  // out of memory: keep what fits
        total += got;
    }
    return total > 0 ? total : -1;
}

// Writer

Writer::~Writer() {}

long Writer::tellp() { return count; }

Writer& Writer::write(int c) {
    char ch = static_cast<char>(c);
    return write(&ch, 0, 1);
}

Writer& Writer::write(const char* s) {
    if (!s) return *this;
    return write(s, 0, static_cast<int>(strlen(s)));
}

Writer& Writer::write(const char* s, int len) { return write(s, 0, len); }

// Passes the stored length, so embedded NULs are written too, unlike the const char* form, which
// stops at the first.
Writer& Writer::write(const VornString_Base& s) { return write(s.data(), 0, s.length()); }

Writer& Writer::write(const VornString_Base& s, int len) { return write(s, 0, len); }

Writer& Writer::write(const VornString_Base& s, int off, int len) {
    if (off < 0 || off > s.length() || len < 1) return *this;
    // Subtracting avoids the overflow that off + len could cause. With length 10, off 7 and len 5,
    // len becomes 3.
    if (len > s.length() - off) len = s.length() - off;
    return write(s.data(), off, len);
}

int Writer::flush() { return 0; }

void Writer::close() { closed = 1; }

// BufferedWriter

BufferedWriter::BufferedWriter(Writer* out, int size)
    : Writer(nullptr),
      m_out(out),
      m_buf(nullptr),
      m_size(size > 0 ? size : DEFAULT_SIZE),
      m_used(0),
      m_owned(true) {
    m_buf = static_cast<char*>(malloc(static_cast<size_t>(m_size)));
    // Without a buffer every write goes straight through.
    if (!m_buf) m_size = 0;
}

// Null storage or a size below 1 gives m_size 0, which makes put() pass everything through without
// touching m_buf.
BufferedWriter::BufferedWriter(Writer* out, char* storage, int size)
    : Writer(nullptr),
      m_out(out),
      m_buf(storage),
      m_size(storage && size > 0 ? size : 0),
      m_used(0),
      m_owned(false) {}

BufferedWriter::BufferedWriter(Writer& out, int size) : BufferedWriter(&out, size) {}

BufferedWriter::~BufferedWriter() {
    if (m_owned) free(m_buf);
}

// count covers only what was handed on, so the waiting characters are added.
long BufferedWriter::tellp() { return count + m_used; }

// count grows by what m_used loses, so draining leaves tellp() unchanged.
void BufferedWriter::drain() {
    if (m_used > 0 && m_out) {
        m_out->write(m_buf, 0, m_used);
        count += m_used;
    }
    m_used = 0;
}

// All write overloads end here, so the closed and null-writer checks stand in one place.
void BufferedWriter::put(const char* s, int len) {
    if (closed || !m_out || !s || len < 1) return;
    if (len >= m_size) {
        // Older characters must leave first, or the direct write would overtake them.
        drain();
        m_out->write(s, 0, len);
        count += len;
        return;
    }
    // Here len is below m_size, so the text fits after a drain. With size 8192 and 8000 used, 300
    // characters exceed the 192 free and force a drain; exactly 192 would fill the buffer and
    // wait.
    if (len > m_size - m_used) drain();
    memcpy(m_buf + m_used, s, static_cast<size_t>(len));
    m_used += len;
}

Writer& BufferedWriter::write(int c) {
    char ch = static_cast<char>(c);
    put(&ch, 1);
    return *this;
}

Writer& BufferedWriter::write(const char* s) {
    if (s) put(s, static_cast<int>(strlen(s)));
    return *this;
}

Writer& BufferedWriter::write(const char* s, int len) {
    put(s, len);
    return *this;
}

Writer& BufferedWriter::write(const char* s, int off, int len) {
    // The offset is checked before it is added to the pointer; put() checks len.
    if (s && off >= 0) put(s + off, len);
    return *this;
}

Writer& BufferedWriter::write(const VornString_Base& s) {
    put(s.data(), s.length());
    return *this;
}

Writer& BufferedWriter::write(const VornString_Base& s, int len) { return write(s, 0, len); }

Writer& BufferedWriter::write(const VornString_Base& s, int off, int len) {
    if (off < 0 || off > s.length() || len < 1) return *this;
    if (len > s.length() - off) len = s.length() - off;
    put(s.data() + off, len);
    return *this;
}

int BufferedWriter::flush() {
    if (closed || !m_out) return -1;
    drain();
    return m_out->flush();
}

int BufferedWriter::restart() {
    const int ret = flush();
    // Must follow flush(), whose drain still adds to count. The position restarts even when the
    // flush fails.
    count = 0;
    return ret;
}

void BufferedWriter::close() {
    if (closed) return;
    // Drains without calling the underlying flush(). The early return above makes a second close()
    // harmless.
    if (m_out) drain();
    closed = 1;
}

}  // namespace vorn
