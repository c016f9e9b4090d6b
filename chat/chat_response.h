// The write side of a chat response: ChatResponse owns a ChatWriter, which
// owns a ChatOutputStream; all output reaches the state's stream through
// chat_fputs, behind a 4096-character BufferedWriter made on first use.
// ChatOutputStream::write applies the error tarpit (chat_soft_error_limit,
// chat_error_sleep_time) and flushes after a tarpit sleep or 10 idle seconds.
// The protocol families derive their responses from ChatResponse.
#ifndef VORN_CHAT_CHAT_RESPONSE_H
#define VORN_CHAT_CHAT_RESPONSE_H

#include "chat/chat_state.h"
#include "core/vornstring.h"
#include "oster/streams.h"

namespace vorn {

// The tarpit's sleep; tests replace it to count the sleeps.
extern unsigned (*chat_tarpit_sleep_for_testing)(unsigned seconds);

class ChatOutputStream : public OutputStream {
  public:
    ChatState* state;  // not owned; null makes every write a no-op

    explicit ChatOutputStream(ChatState* st = nullptr) : state(st) {}
    ~ChatOutputStream() override;

    // Slot order after the destructor: tellp (inherited), flush,
    // write(buf, len), write(buf, off, len), write(byte), close.
    int flush() override;  // nothing: the stream flushes on its own schedule
    // Writes len bytes through chat_fputs after the tarpit, then maps stream
    // failures to "connect time out" / "connect error" (quit set). Returns
    // the bytes chat_fputs took; -1 (nothing written, count unchanged) when
    // closed, without a state or stream, or for len < 0 or a null buf.
    int write(const void* buf, int len) override;
    int write(const void* buf, int off, int len) override;  // write(buf + off, len)
    int write(int c) override;                              // one byte: 1 or -1
    void close() override;                                  // sets the closed flag

    // Count and closed flag as after construction.
    void restart() {
        count = 0;
        closed = 0;
    }
};

class ChatWriter : public Writer {
  public:
    ChatOutputStream out;

    explicit ChatWriter(ChatState* st = nullptr) : Writer(nullptr), out(st) {}
    // Closes.
    ~ChatWriter() override;

    // Slot order after the destructor: tellp, write(c), write(text),
    // write(text, n), write(text, off, n), write(string), write(string, n),
    // write(string, off, n), flush, close. Every write hands its bytes to
    // out.write and returns the writer; string lengths are cut to the string.
    long tellp() override;  // bytes written by out
    Writer& write(int c) override;
    Writer& write(const char* s) override;  // null writes nothing
    Writer& write(const char* s, int len) override;
    Writer& write(const char* s, int off, int len) override;
    Writer& write(const VornString_Base& s) override;
    Writer& write(const VornString_Base& s, int len) override;
    Writer& write(const VornString_Base& s, int off, int len) override;
    int flush() override;   // nothing
    void close() override;  // marks out and then this writer closed (once)

    // This writer and out as after construction.
    void restart() {
        out.restart();
        count = 0;
        closed = 0;
    }
};

class ChatResponse {
  public:
    ChatState* state;  // not owned
    ChatWriter writer;
    BufferedWriter* buffered;     // owned; created on the first send or flush
    int bufferSize;               // 4096
    VornString_Base contentType;  // "text/plain"
    long contentLength;
    int committed;      // 1 once output is known to have reached the writer
    int commitOnFlush;  // 1 at creation
    // Not owned, may be null: 4096 characters the owner of the state lends
    // for the buffered writer's buffer (one response at a time uses them),
    // so that the reply is gathered next to the connection's other data.
    char* lentBuffer;

    explicit ChatResponse(ChatState* st = nullptr);
    ChatResponse(const ChatResponse&) = delete;
    ChatResponse& operator=(const ChatResponse&) = delete;

    // Virtual operations in their fixed slot order.

    // Hands len bytes to the buffered writer in pieces of at most 4096,
    // stopping after a piece when the stream shows a timeout or an error.
    // The number handed over; -1 when the stream had already failed (or
    // there is none).
    virtual int sendBuffer(const char* buf, long len);
    // Flushes and destroys the buffered writer, then closes the writer.
    virtual ~ChatResponse();
    // The 4-byte code in host byte order followed by the formatted text (cut
    // at 4090 characters), with no terminator: sendBuffer's result.
    virtual int reply(int code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    // The formatted text, cut at 4095 characters.
    virtual int send(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    virtual int send(const VornString_Base& s);
    virtual int sendContent(const VornString_Base& s);
    virtual int sendContent(const char* buf, long len);
    // The state's quit becomes 1 for q == 1, else 0.
    virtual void setQuitCommand(int q);
    // Stores n >= 0; a negative n is ignored.
    virtual void setContentLength(long n);
    virtual void setContentType(const VornString_Base& t);
    // Creates the buffered writer if needed and flushes it into the writer;
    // the buffered writer's result.
    virtual int flushBuffer();
    // Consults isCommitted (which may set committed); returns 0, drops nothing.
    virtual int resetBuffer();
    // 1 when committed, or when anything has been written to the buffered
    // writer, flushed or not (which sets committed); else 0.
    virtual int isCommitted();
    // 0 (nothing changed) once committed; else drops the buffered writer and
    // what it holds and returns 1.
    virtual int reset();
    // Nothing here.
    virtual void commit();

    // Ends the exchange as the destructor would (the buffered output is
    // flushed) and leaves the response as a new one for the same state:
    // the next exchange costs no allocation. Not virtual: the protocol
    // families call it from their own restart.
    void restart();

  private:
    // The buffered writer, made when missing: in bufferedSpace over the
    // lent buffer when there is one and the size is 4096, else on the heap.
    BufferedWriter* bufferedWriter();
    // Destroys the buffered writer without flushing it.
    void dropBuffered();

    alignas(BufferedWriter) unsigned char bufferedSpace[sizeof(BufferedWriter)];
};

}  // namespace vorn

#endif
