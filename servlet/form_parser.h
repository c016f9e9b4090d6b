// FormParser: decodes URL-encoded form data (a request's query string, or an
// application/x-www-form-urlencoded body read from a stream) into a map from
// parameter names to their values in arrival order. Malformed escapes are
// never rejected; they decode to whatever byte the digits compute to.
// Decoded bytes of one name or value pass through ByteToCharInputStream, a
// fixed 256-byte queue. Every runner request owns one parser; one thread.
#ifndef VORN_SERVLET_FORM_PARSER_H
#define VORN_SERVLET_FORM_PARSER_H

#include <cstdint>

#include "core/charcursor.h"
#include "core/vornarray.h"
#include "core/vornhashmap.h"
#include "core/vornstring.h"
#include "oster/streams.h"

namespace vorn {

// '0'..'9' give 0..9, 'a'..'f' and 'A'..'F' 10..15, anything else -1.
int toHex(int c);

// A byte queue of at most 255 bytes in a ring of 256. Bytes taken out of it
// are appended to `output`; a full ring spills into `output` before the
// next byte goes in, so no byte is ever lost.
class ByteToCharInputStream : public InputStream {
  public:
    VornString_Base output;      // the name or value being decoded
    Reader* reader = nullptr;    // when set, characters are taken through it
    VornString_Base secondText;  // kept for layout; unused
    int32_t spare = 0;           // kept for layout; unused
    unsigned char ring[256];
    int32_t writeIndex = 0;
    int32_t readIndex = 0;

    ByteToCharInputStream() {}
    ~ByteToCharInputStream() override;

    // Slot order after the destructor: tellp (inherited), available,
    // read(), read(buf, n), read(buf, off, n), skip, close.
    int available() override;  // always -1
    // The next queued byte (0..255), or -1 when the queue is empty.
    int read() override;
    int read(void* buf, int len) override;  // read(buf, 0, len)
    // Up to len characters into buf + off, stopping at the first -1. The
    // number stored, or -1 when none (a len of 0 included), and -1 for a
    // null buf, a negative off or len, or an off + len that overflows.
    int read(void* buf, int off, int len) override;
    // Takes up to n characters; the number taken (0 for n <= 0).
    long skip(long n) override;
    void close() override;  // sets the closed flag; the queue stays

    // Queues the low 8 bits of b, spilling into output first when full.
    void addByte(int b);
    // Takes every queued character out and appends it to output.
    void drain();
    // Empties output and the queue.
    void reset();

  private:
    int take();  // one character, through reader when there is one
};

class FormParser {
  public:
    ByteToCharInputStream stream;

    FormParser() {}
    virtual ~FormParser();

    // Adds the pairs of a query string (names and values URL-decoded; blanks
    // are part of them, only those before a pair are skipped; a pair with an
    // empty name is dropped). The map is not cleared. encoding is not used:
    // names and values are the decoded bytes.
    void parseQueryString(Vorn_StringArrayMap& map, const VornString_Base& query,
                          const VornString_Base& encoding);
    // The same for a form body read from source to its end; in a body a name
    // also ends at a blank, tab, CR or LF, and blanks around '=' are skipped.
    void parsePostData(Vorn_StringArrayMap& map, InputStream& source,
                       const VornString_Base& encoding);

    // Feeds one URL-encoded character c into out, reading the rest of an
    // escape from source: '+' is a blank; "%xy" the byte 16*x+y (digits
    // that are not hexadecimal count as -1, the result taken modulo 256);
    // "%uWXYZ" with four hexadecimal digits the UTF-8 bytes of U+WXYZ (a
    // surrogate half, which cannot stand alone, gives U+FFFD), and with a
    // non-hexadecimal digit among them the one byte 16*Y+Z as above.
    static void readChar(ByteToCharInputStream& out, InputStream& source, int c);
    // The same taking the escape's characters with source.next() (signed
    // characters: bytes 0x80..0xFF and DONE are no hexadecimal digits).
    static void readChar(ByteToCharInputStream& out, CharCursor& source, int c);
};

}  // namespace vorn

#endif
