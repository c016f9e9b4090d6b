// Stream bases: byte streams (InputStream, OutputStream), character streams
// (Reader, Writer) and BufferedWriter, which buffers any Writer. The bases
// keep the byte/character count and the closed flag that subclasses update;
// the virtual operations keep a fixed slot order, which subclasses in the
// chat, servlet and form layers override. One owner thread per object.
#ifndef VORN_OSTER_STREAMS_H
#define VORN_OSTER_STREAMS_H

#include "core/vornstring.h"

namespace vorn {

// Conventions of all four bases: counts are bytes (characters are bytes);
// a read returns the number of bytes delivered, or -1 at end of input, on
// error, on bad arguments or when the stream is closed; a write on a closed
// stream or with bad arguments (null buffer, negative offset or count)
// writes nothing.

class InputStream {
  public:
    InputStream() : count(0), closed(0) {}
    virtual ~InputStream();
    // Slot order: tellp, available, read(), read(buf, n), read(buf, off, n),
    // skip, close.
    virtual long tellp();                  // bytes read so far (`count`)
    virtual int available();               // bytes readable without blocking (base: 0; -1 closed)
    virtual int read() = 0;                // one byte 0..255, or -1
    virtual int read(void* buf, int len);  // read(buf, 0, len)
    // Base: up to len bytes through read(), stopping at the first -1; the
    // number stored at buf + off, or -1 when none. Does not touch `count`
    // (read() implementations do).
    virtual int read(void* buf, int off, int len);
    // Base: reads and discards up to n bytes; the number discarded (0 for
    // n < 1).
    virtual long skip(long n);
    virtual void close();  // sets the closed flag

    int isClosed() const { return closed; }

  protected:
    long count;  // bytes read, reported by tellp
    int closed;  // non-zero once closed
};

class OutputStream {
  public:
    OutputStream() : count(0), closed(0) {}
    virtual ~OutputStream();
    // Slot order: tellp, flush, write(buf, n), write(buf, off, n),
    // write(byte), close.
    virtual long tellp();                         // bytes written (`count`)
    virtual int flush();                          // base: 0
    virtual int write(const void* buf, int len);  // write(buf, 0, len)
    // Base: each byte through write(int); the number written, or -1 for bad
    // arguments or a closed stream.
    virtual int write(const void* buf, int off, int len);
    virtual int write(int c) = 0;  // low 8 bits; 1, or -1
    virtual void close();          // sets the closed flag

    int isClosed() const { return closed; }

  protected:
    long count;
    int closed;
};

class Reader {
  public:
    // `lock` is accepted for interface compatibility and not used; the
    // system passes 0.
    explicit Reader(void* lock = nullptr) : count(0), closed(0) { (void)lock; }
    virtual ~Reader();
    // Slot order: tellp, read(), read(chars, n), read(chars, off, n), skip,
    // ready, markSupported, mark, reset, close.
    virtual long tellp();                  // `count`
    virtual int read();                    // read(&c, 0, 1): 0..255 or -1
    virtual int read(char* buf, int len);  // read(buf, 0, len)
    virtual int read(char* buf, int off, int len) = 0;
    // Base: reads and discards up to n characters through read(buf, off, n);
    // the number discarded.
    virtual long skip(long n);
    virtual int ready();                   // base: 1 unless closed
    virtual int markSupported();           // base: 0
    virtual int mark(int readAheadLimit);  // base: 0, nothing marked
    virtual void reset();                  // base: nothing
    virtual void close();                  // sets the closed flag

    // Reads up to n characters through read(buf, off, n), in pieces, until n
    // have come or a read gives 0 or less. Afterwards s holds exactly the
    // characters read (its old content is gone). Returns their number; 0 for
    // n < 1 (s emptied); -1 when the first read failed (s empty). Storage
    // grows with what arrives, not with n.
    int read(VornString_Base& s, int n);
    // The same, placing the characters after the first off characters of s:
    // s keeps its first off characters and then holds exactly those read.
    // off < 0 or off > s.length(): -1 and s unchanged.
    int read(VornString_Base& s, int off, int n);

    int isClosed() const { return closed; }

  protected:
    long count;
    int closed;
};

class Writer {
  public:
    // `lock` is accepted for interface compatibility and not used.
    explicit Writer(void* lock = nullptr) : count(0), closed(0) { (void)lock; }
    virtual ~Writer();
    // Slot order: tellp, write(c), write(text), write(text, n),
    // write(text, off, n), write(string), write(string, n),
    // write(string, off, n), flush, close. Every write returns the writer.
    virtual long tellp();                           // `count`
    virtual Writer& write(int c);                   // one byte
    virtual Writer& write(const char* s);           // up to the NUL; null: nothing
    virtual Writer& write(const char* s, int len);  // write(s, 0, len)
    virtual Writer& write(const char* s, int off, int len) = 0;
    virtual Writer& write(const VornString_Base& s);  // the whole content
    // n is cut to the content after off; nothing beyond the string is read.
    virtual Writer& write(const VornString_Base& s, int len);
    virtual Writer& write(const VornString_Base& s, int off, int len);
    virtual int flush();   // base: 0
    virtual void close();  // sets the closed flag

    int isClosed() const { return closed; }

  protected:
    long count;
    int closed;
};

// A Writer that collects characters in a buffer of a fixed size and hands
// them to the underlying writer in one write when the buffer is full, on
// flush() and on close(). The underlying writer is not owned and must
// outlive this object. Destruction drops what is still buffered (callers
// that want it sent flush first); it neither flushes nor closes the
// underlying writer.
class BufferedWriter : public Writer {
  public:
    static constexpr int DEFAULT_SIZE = 8192;

    // size < 1 takes DEFAULT_SIZE. A null writer makes every write a no-op.
    BufferedWriter(Writer* out, int size = DEFAULT_SIZE);
    BufferedWriter(Writer& out, int size = DEFAULT_SIZE);
    // Buffers in storage the caller lends (size characters, size >= 1), which
    // must outlive this writer: an owner that keeps the writer's buffer
    // beside its other per-connection data saves the separate block.
    BufferedWriter(Writer* out, char* storage, int size);
    ~BufferedWriter() override;
    BufferedWriter(const BufferedWriter&) = delete;
    BufferedWriter& operator=(const BufferedWriter&) = delete;

    // Position of the writer: every character accepted so far, those still
    // in the buffer included. Non-zero once anything has been written, so a
    // caller can tell output has started before any of it is flushed.
    long tellp() override;
    Writer& write(int c) override;
    Writer& write(const char* s) override;
    Writer& write(const char* s, int len) override;
    // Text at least as long as the buffer goes straight through after the
    // buffered characters.
    Writer& write(const char* s, int off, int len) override;
    Writer& write(const VornString_Base& s) override;
    Writer& write(const VornString_Base& s, int len) override;
    Writer& write(const VornString_Base& s, int off, int len) override;
    // Hands the buffered characters on, then flushes the underlying writer.
    // Returns the underlying flush's result; -1 when closed or without a
    // writer.
    int flush() override;
    // Hands the buffered characters on and marks this writer closed; the
    // underlying writer stays open.
    void close() override;

    // flush(), then the position starts again from zero: the writer serves
    // a new exchange as a fresh one would, keeping its buffer. The flush's
    // result.
    int restart();

    int bufferSize() const { return m_size; }
    int pending() const { return m_used; }  // characters waiting in the buffer

  private:
    void put(const char* s, int len);
    void drain();

    Writer* m_out;
    char* m_buf;
    int m_size;
    int m_used;
    bool m_owned;  // m_buf came from malloc here
};

}  // namespace vorn

#endif  // VORN_OSTER_STREAMS_H
