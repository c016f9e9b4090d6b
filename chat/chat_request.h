// The read side of a chat request: ChatRequest owns a ChatReader, which owns
// a ChatInputStream; every read goes through chat_fgets/chat_get on the
// state's stream and line buffer, so the stream flags, the content budget
// and the state's quit/chatError/reason are kept on every read. The protocol
// families derive their requests from ChatRequest. One thread per state.
#ifndef VORN_CHAT_CHAT_REQUEST_H
#define VORN_CHAT_CHAT_REQUEST_H

#include "chat/chat_state.h"
#include "core/vornstring.h"
#include "oster/streams.h"

namespace vorn {

// The next n bytes (n >= 1) when the state's stream holds them already and
// the request has not failed, else null. Taking them needs no I/O, so no
// timeout or end of input can show: they are as good as read.
inline const unsigned char* chat_held(const ChatState* state, long n) {
    const VBUF* bp = &state->stream->vbuf;
    if (n < 1 || state->chatError != CHAT_ERR_NONE || bp->cnt >= 0 ||
        -static_cast<long>(bp->cnt) < n)
        return nullptr;
    return bp->ptr;
}

// Consumes n bytes that chat_held gave, as a read through the line I/O
// would have (stream flags cleared, the body's budget charged).
inline void chat_take_held(ChatState* state, long n) {
    VBUF* bp = &state->stream->vbuf;
    vstream_clearerr(state->stream);
    bp->ptr += n;
    bp->cnt += static_cast<int>(n);
    if (state->contentLimited) state->contentLeft -= n;
}

class ChatInputStream : public InputStream {
  public:
    ChatState* state;  // not owned; null makes every read fail

    explicit ChatInputStream(ChatState* st = nullptr) : state(st) {}
    ~ChatInputStream() override;

    // Slot order after the destructor: tellp (inherited), available, read(),
    // read(buf, len), read(buf, off, len), skip, close.
    int available() override;  // always -1
    // One character, or -1 (closed, no state, end of input, budget used up).
    int read() override;
    int read(void* buf, int len) override;  // read(buf, 0, len)
    // Up to len bytes to buf + off (a negative off counts as 0), read in
    // pieces no larger than the line buffer. The number copied, or -1 when
    // nothing was (also for a closed stream, no state, len < 1, null buf).
    int read(void* buf, int off, int len) override;
    // Reads and discards up to n bytes; the number read. -1 when closed or
    // without a state, 0 for n < 1.
    long skip(long n) override;
    void close() override;  // sets the closed flag

    // One chat_get through the delimiter (at most bound characters when
    // bound >= 1), copied to buf without a terminator. Returns the number
    // copied (0 when nothing was read, also with the content budget used
    // up), or -1 when closed, without a state or with a null buf. buf must
    // have room for bound bytes; with bound < 1 the line is unbounded, so
    // only callers that know the line length may pass it.
    int readto(void* buf, int delimiter, int bound);
    // The same read, appended to s (every byte, a NUL included) straight
    // from the state's line buffer: no bound on the caller's side, no work
    // area. The number appended; -1 when closed or without a state.
    int readto(VornString_Base& s, int delimiter, int bound);

    // Reading in place: the address of the next n bytes (n >= 1) when the
    // stream already holds them, within a body's budget, on an open stream
    // of a request that has not failed; null otherwise (read as usual then).
    // take(n) after it consumes those bytes as read(buf, 0, n) would.
    const char* peek(long n) {
        if (closed || !state || !state->stream || !state->buffer) return nullptr;
        if (state->contentLimited && n > state->contentLeft) return nullptr;
        return reinterpret_cast<const char*>(chat_held(state, n));
    }
    // Everything the stream holds already, within a body's budget, under the
    // same conditions as peek: its address, with the byte count in *n; null
    // when there is nothing. take() consumes from it.
    const char* held(long* n) {
        if (closed || !state || !state->stream || !state->buffer) return nullptr;
        const int cnt = state->stream->vbuf.cnt;
        long have = cnt < 0 ? -static_cast<long>(cnt) : 0;
        if (state->contentLimited && have > state->contentLeft) have = state->contentLeft;
        const unsigned char* p = chat_held(state, have);
        if (p) *n = have;
        return reinterpret_cast<const char*>(p);
    }
    void take(long n) {
        chat_take_held(state, n);
        count += n;
    }

    // Count and closed flag as after construction.
    void restart() {
        count = 0;
        closed = 0;
    }
};

class ChatReader : public Reader {
  public:
    ChatInputStream in;

    explicit ChatReader(ChatState* st = nullptr) : Reader(nullptr), in(st) {}
    // Closes, then the bases.
    ~ChatReader() override;

    // Slot order after the destructor: tellp, read(), read(buf, len),
    // read(buf, off, len), skip, ready, markSupported, mark, reset.
    long tellp() override;  // bytes read by in
    int read() override;
    int read(char* buf, int len) override;
    int read(char* buf, int off, int len) override;
    long skip(long n) override;
    int ready() override;                   // 1 unless in is closed
    int markSupported() override;           // 0
    int mark(int readAheadLimit) override;  // 0, nothing marked
    void reset() override;                  // nothing
    // Marks in and then this reader closed (once).
    void close() override;

    // The string forms of the base: s holds exactly what was read.
    using Reader::read;

    // Reads one piece of at most max characters (1023 when max is outside
    // 1..1023) through the delimiter and appends it (up to its first NUL) to
    // s. Returns the number of characters read, -1 when closed.
    int readto(VornString_Base& s, int delimiter, int max);

    // This reader and in as after construction.
    void restart() {
        in.restart();
        count = 0;
        closed = 0;
    }
};

class ChatRequest {
  public:
    ChatState* state;  // not owned
    ChatReader reader;

    explicit ChatRequest(ChatState* st = nullptr) : state(st), reader(st) {}
    ChatRequest(const ChatRequest&) = delete;
    ChatRequest& operator=(const ChatRequest&) = delete;

    // Slot order: destructor, recv.
    virtual ~ChatRequest();
    // Up to n characters into s (s then holds exactly those); the number
    // read, 0 for n < 1, -1 when nothing could be read.
    virtual int recv(VornString_Base& s, int n);

    // Reads and drops the unread body of the current request (the state's
    // contentLeft), stopping early at a stream error, timeout or a failed
    // read. Called by ChatState::resetChat.
    void readContentLeftdata();
};

}  // namespace vorn

#endif
