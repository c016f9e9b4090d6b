// Chat request, reader and input stream: reads through the chat line I/O.
#include "chat/chat_request.h"

#include <cstring>

#include "chat/chat_io.h"

namespace vorn {

static int usable(const ChatState* state) {
    return state != nullptr && state->stream != nullptr && state->buffer != nullptr;
}

// Reads up to n bytes in pieces no larger than the line buffer and copies
// them to dst (discards them when dst is null); stops early at end of input
// or when the content budget is used up. Returns the number read and adds
// it to count.
static long read_pieces(ChatState* state, char* dst, long n, long& count) {
    // Within a request body, never read past its end: what follows belongs
    // to the next request.
    if (state->contentLimited && n > state->contentLeft)
        n = state->contentLeft > 0 ? state->contentLeft : 0;
    // Bytes the stream already holds are taken from its buffer at once: the
    // line path would copy them twice, through state->buffer.
    if (const unsigned char* p = chat_held(state, n)) {
        if (dst) memcpy(dst, p, static_cast<size_t>(n));
        chat_take_held(state, n);
        count += n;
        return n;
    }
    long done = 0;
    long asked = 0;
    while (asked < n) {
        long want = n - asked;
        if (want > state->buffer->vbuf.len) want = state->buffer->vbuf.len;
        asked += want;
        // A refused read leaves the buffer as it was: start from empty so
        // nothing stale is copied.
        VSTRING_RESET(state->buffer);
        VSTRING_TERMINATE(state->buffer);
        int ret = chat_fgets(state, state->stream, state->buffer, want);
        long got = VSTRING_LEN(state->buffer);
        if (got > want) got = want;
        if (dst) memcpy(dst + done, vstring_str(state->buffer), (size_t)got);
        done += got;
        count += got;
        if (ret == -1) break;
    }
    return done;
}

ChatInputStream::~ChatInputStream() {}

int ChatInputStream::available() { return -1; }

int ChatInputStream::read() {
    if (closed || !usable(state)) return -1;
    int ch = chat_fgets(state, state->stream, state->buffer, 1);
    if (ch != -1) count += 1;
    return ch;
}

int ChatInputStream::read(void* buf, int len) { return read(buf, 0, len); }

int ChatInputStream::read(void* buf, int off, int len) {
    if (closed || !usable(state) || len < 1 || buf == nullptr) return -1;
    if (off < 0) off = 0;
    int copied = (int)read_pieces(state, static_cast<char*>(buf) + off, len, count);
    return copied > 0 ? copied : -1;
}

long ChatInputStream::skip(long n) {
    if (closed || !usable(state)) return -1;
    if (n < 1) return 0;
    return read_pieces(state, nullptr, n, count);
}

void ChatInputStream::close() { closed = 1; }

int ChatInputStream::readto(void* buf, int delimiter, int bound) {
    if (closed || !usable(state) || buf == nullptr) return -1;
    // An exhausted budget reads nothing and leaves the buffer as it was:
    // start from an empty buffer so that nothing old is copied.
    VSTRING_RESET(state->buffer);
    VSTRING_TERMINATE(state->buffer);
    chat_get(state, state->stream, state->buffer, delimiter, bound);
    int got = VSTRING_LEN(state->buffer);
    memcpy(buf, vstring_str(state->buffer), (size_t)got);
    count += got;
    return got;
}

int ChatInputStream::readto(VornString_Base& s, int delimiter, int bound) {
    if (closed || !usable(state)) return -1;
    // A piece that ends within what the stream holds (at the delimiter or
    // at the bound) needs no read: it goes straight into s.
    if (bound >= 1 && delimiter >= 0 && delimiter <= 255 &&
        !(state->contentLimited && state->contentLeft < 1)) {
        const int buffered = state->stream->vbuf.cnt < 0 ? -state->stream->vbuf.cnt : 0;
        const long want = bound < buffered ? bound : buffered;
        if (const unsigned char* p = chat_held(state, want)) {
            const void* at = memchr(p, delimiter, static_cast<size_t>(want));
            if (at != nullptr || want == bound) {
                const long n = at ? static_cast<const unsigned char*>(at) - p + 1 : want;
                s.append(reinterpret_cast<const char*>(p), static_cast<int32_t>(n));
                chat_take_held(state, n);
                count += n;
                return static_cast<int>(n);
            }
        }
    }
    // As above: a refused read must not leave old text to be appended.
    VSTRING_RESET(state->buffer);
    VSTRING_TERMINATE(state->buffer);
    chat_get(state, state->stream, state->buffer, delimiter, bound);
    const int got = VSTRING_LEN(state->buffer);
    if (got > 0) s.append(vstring_str(state->buffer), got);
    count += got;
    return got;
}

ChatReader::~ChatReader() { ChatReader::close(); }

long ChatReader::tellp() { return in.tellp(); }

int ChatReader::read() { return in.read(); }

int ChatReader::read(char* buf, int len) { return read(buf, 0, len); }

int ChatReader::read(char* buf, int off, int len) { return in.read(buf, off, len); }

long ChatReader::skip(long n) { return in.skip(n); }

int ChatReader::ready() { return in.isClosed() ? 0 : 1; }

int ChatReader::markSupported() { return 0; }

int ChatReader::mark(int) { return 0; }

void ChatReader::reset() {}

void ChatReader::close() {
    if (closed) return;
    in.close();
    closed = 1;
}

int ChatReader::readto(VornString_Base& s, int delimiter, int max) {
    const int bound = (max >= 1 && max <= 1023) ? max : 1023;
    // Every byte read is kept, a NUL included: dropping what follows one
    // would let the rest of a field go unseen.
    return in.readto(s, delimiter, bound);
}

ChatRequest::~ChatRequest() {}

int ChatRequest::recv(VornString_Base& s, int n) { return reader.read(s, n); }

void ChatRequest::readContentLeftdata() {
    if (!usable(state)) return;
    int left = state->contentLeft;
    char buf[4096];
    while (left > 0) {
        int n = left > 4095 ? 4095 : left;
        int got = reader.read(buf, n);
        if (vstream_ftimeout(state->stream) || vstream_ferror(state->stream)) break;
        if (got < 0) break;
        left -= got;
    }
}

}  // namespace vorn
