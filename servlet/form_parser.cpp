// URL-encoded form decoding: the byte queue and the two pair scanners.
#include "servlet/form_parser.h"

#include <climits>

#include "oster/logger.h"

namespace vorn {

// Returns 0 to 15, or -1 for anything that is no hex digit, such as the -1 of an ended stream;
// callers test for -1 or mask their result.
int toHex(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// ---------------------------------------------------------------- byte queue

ByteToCharInputStream::~ByteToCharInputStream() {}

int ByteToCharInputStream::available() { return -1; }

int ByteToCharInputStream::read() {
    // Equal indexes mean empty, so addByte keeps one slot free and the ring holds at most 255
    // bytes.
    if (readIndex == writeIndex) return -1;
    const int b = ring[readIndex];
    readIndex = (readIndex + 1) & 0xFF;
    ++count;
    return b;
}

int ByteToCharInputStream::read(void* buf, int len) { return read(buf, 0, len); }

int ByteToCharInputStream::read(void* buf, int off, int len) {
    // Comparing off with INT_MAX - len avoids computing off + len, which could overflow.
    if (!buf || off < 0 || len < 0 || off > INT_MAX - len) return -1;
    char* out = static_cast<char*>(buf) + off;
    int n = 0;
    while (n < len) {
        const int c = take();
        if (c == -1) break;
        out[n++] = static_cast<char>(c);
    }
    // A len of 0 also returns -1, just as an empty queue does.
    return n > 0 ? n : -1;
}

long ByteToCharInputStream::skip(long n) {
    long taken = 0;
    while (taken < n && take() != -1) ++taken;
    return taken;
}

void ByteToCharInputStream::close() { closed = 1; }

// Bytes leave through reader when one is set, else straight from the ring. Bulk reads, skip,
// addByte and drain all go through here.
int ByteToCharInputStream::take() { return reader ? reader->read() : read(); }

void ByteToCharInputStream::addByte(int b) {
    // True when the ring is full. Without a reader, the 256th byte after a reset finds writeIndex
    // 255 and readIndex 0: (255 + 1) & 0xFF is 0, so the oldest byte moves to output and the new
    // one takes slot 255. The tail of a long value stays in the ring until drain.
    if (((writeIndex + 1) & 0xFF) == readIndex) {
        int c;
        while (((writeIndex + 1) & 0xFF) == readIndex && (c = take()) != -1)
            output.append(static_cast<char>(c));
        // A reader that yields nothing cannot make room; the byte would
        // overwrite the oldest one, so it is kept out of the ring instead.
        if (((writeIndex + 1) & 0xFF) == readIndex) {
            output.append(static_cast<char>(b));
            return;
        }
    }
    // Where char is signed, the query scanner passes bytes above 127 as negative numbers; the cast
    // turns -60 back into 196.
    ring[writeIndex] = static_cast<unsigned char>(b);
    writeIndex = (writeIndex + 1) & 0xFF;
}

void ByteToCharInputStream::drain() {
    int c;
    while ((c = take()) != -1) output.append(static_cast<char>(c));
}

// Discards queued bytes as well as output, so nothing of one name or value runs into the next. A
// reader stays set.
void ByteToCharInputStream::reset() {
    output.clear();
    readIndex = writeIndex = 0;
}

// ---------------------------------------------------------------- escapes

namespace {

// Queues code unit u as UTF-8. A surrogate half on its own is no character.
void add_utf8(ByteToCharInputStream& out, int u) {
    // Each escape is converted alone, so a surrogate pair written as two escapes becomes two
    // U+FFFD.
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    if (u < 0x80) {
        out.addByte(u);
    } else if (u < 0x800) {
        out.addByte(0xC0 | (u >> 6));
        out.addByte(0x80 | (u & 0x3F));
    } else {
        // Four hex digits give at most 0xFFFF, so three bytes suffice: 0x4E2D becomes E4 B8 AD.
        out.addByte(0xE0 | (u >> 12));
        out.addByte(0x80 | ((u >> 6) & 0x3F));
        out.addByte(0x80 | (u & 0x3F));
    }
}

// The four digits of a "%u" escape.
void add_unicode(ByteToCharInputStream& out, const int d[4]) {
    const int h0 = toHex(d[0]), h1 = toHex(d[1]), h2 = toHex(d[2]), h3 = toHex(d[3]);
    // With a bad digit anywhere, only the last two count, as one raw byte: "%uzz41" gives 16 * 4 +
    // 1 = 65, 'A'.
    if (h0 < 0 || h1 < 0 || h2 < 0 || h3 < 0) {
        out.addByte((16 * h2 + h3) & 0xFF);
        return;
    }
    add_utf8(out, (h0 << 12) | (h1 << 8) | (h2 << 4) | h3);
}

// Decodes the character c, already read, and pulls the rest of an escape through next, leaving the
// source on the last character used; the caller then advances. Decoded bytes are not examined
// again, so "%26" puts a '&' into the value instead of ending it, and "%2B" stays a plus.
template <class Next>
void read_char(ByteToCharInputStream& out, int c, Next next) {
    if (c == '+') {
        out.addByte(' ');
    } else if (c == '%') {
        const int x = next();
        if (x == 'u') {
            int d[4];
            for (int& digit : d) digit = next();
            add_unicode(out, d);
        } else {
            const int y = next();
            // "%41" gives 16 * 4 + 1 = 65, 'A'. The mask keeps the result within a byte even when
            // toHex returns -1.
            out.addByte((16 * toHex(x) + toHex(y)) & 0xFF);
        }
    } else {
        out.addByte(c);
    }
}

// Blank, tab, CR or LF, judged on the low 8 bits.
bool is_space(int c) {
    const int b = c & 0xFF;
    return b == ' ' || b == '\t' || b == '\r' || b == '\n';
}

// One more value for name; lists grow geometrically, so a body repeating
// one name many times costs linear time, not quadratic.
void store(Vorn_StringArrayMap& map, const VornString_Base& name, const VornString_Base& value) {
    // Pairs without a name are dropped: "=x", or the empty pair after a trailing '&'.
    if (name.empty()) return;
    auto* entry =
        map.find_or_insert_ptr(Vorn_StringArrayMap::value_type(name, VornArray<VornString_Base>()));
    if (!entry) return;
    VornArray<VornString_Base>& list = entry->second;
    const uint32_t n = list.length();
    // A full list grows to 4 slots, then doubles; if that fails, the value is left out and earlier
    // ones stay.
    if (n == list.allocated() && list.max_size(n < 4 ? 4 : 2 * n) < 0) return;
    list.set_length(n + 1);
    list[n] = value;
}

void log_pair(const char* lead, const VornString_Base& name, const VornString_Base& value) {
    // Tested first, so that the line is built only when it will be logged.
    if (!_flog.isEnabledFor(7)) return;
    VornString_Base line(lead);
    line.append(name).append('=').append(value);
    _flog.debug(line, nullptr, -1);
}

}  // namespace

void FormParser::readChar(ByteToCharInputStream& out, InputStream& source, int c) {
    read_char(out, c, [&source] { return source.read(); });
}

void FormParser::readChar(ByteToCharInputStream& out, CharCursor& source, int c) {
    read_char(out, c, [&source] { return static_cast<int>(source.next()); });
}

// ---------------------------------------------------------------- parsers

FormParser::~FormParser() {}

// Splits on the raw '&' and '=' and decodes in between: "a=1&b=%41+c" stores a as "1" and b as "A
// c". Repeated names collect their values in order.
void FormParser::parseQueryString(Vorn_StringArrayMap& map, const VornString_Base& query,
                                  const VornString_Base& /*encoding*/) {
    StringCharCursor cursor(query);
    stream.reset();
    const char DONE = CharacterIterator::DONE;
    char c = cursor.current();
    if (c == DONE) return;
    VornString_Base name;
    while (c != DONE) {
        while (is_space(c) || c == '&') c = cursor.next();
        stream.reset();
        while (c != DONE && c != '=' && c != '&') {
            readChar(stream, cursor, c);
            c = cursor.next();
        }
        stream.drain();
        // The name must be taken before the reset, since the value is built in the same output.
        name = stream.output;
        stream.reset();
        if (c == '=') c = cursor.next();
        while (c != DONE && c != '&') {
            readChar(stream, cursor, c);
            c = cursor.next();
        }
        stream.drain();
        log_pair("query: ", name, stream.output);
        store(map, name, stream.output);
    }
}

// Reads source to its end. Unlike the query scanner, it lets blanks end a name and skips them
// around '=', so "a = 1" stores a as "1".
void FormParser::parsePostData(Vorn_StringArrayMap& map, InputStream& source,
                               const VornString_Base& /*encoding*/) {
    stream.reset();
    int c = source.read();
    if (c == -1) return;
    VornString_Base name;
    while (c != -1) {
        while (c != -1 && (is_space(c) || c == '&')) c = source.read();
        stream.reset();
        while (c != -1 && c != '=' && c != '&' && !is_space(c)) {
            readChar(stream, source, c);
            c = source.read();
        }
        stream.drain();
        name = stream.output;
        while (c != -1 && is_space(c)) c = source.read();
        stream.reset();
        if (c == '=') {
            c = source.read();
            while (c != -1 && is_space(c)) c = source.read();
        }
        // Only '&' or the end stops a value, so later blanks and line ends belong to it. Without
        // '=', the text after the blank is the value: "a b" stores a as "b".
        while (c != -1 && c != '&') {
            readChar(stream, source, c);
            c = source.read();
        }
        stream.drain();
        log_pair("post: ", name, stream.output);
        store(map, name, stream.output);
    }
}

}  // namespace vorn
