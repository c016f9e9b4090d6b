// Chat response, writer and output stream: buffered output through chat_fputs
// with the error tarpit.
#include "chat/chat_response.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "chat/chat_io.h"
#include "config/mail_params.h"

namespace vorn {

// Carries a reply from ChatResponse down to the client's stream: the send methods hand bytes to
// sendBuffer, which feeds a BufferedWriter, then ChatWriter, then ChatOutputStream and chat_fputs.
// Text can wait in the BufferedWriter until flushBuffer, restart or the destructor pushes it on.
// Failures travel the other way through the shared ChatState: the output stream records them in
// chatError, reason and quit, and sendBuffer reads the stream's flags.
unsigned (*chat_tarpit_sleep_for_testing)(unsigned seconds) = ::sleep;

ChatOutputStream::~ChatOutputStream() {}

int ChatOutputStream::flush() { return 0; }

int ChatOutputStream::write(const void* buf, int len) {
    if (closed || state == nullptr || state->stream == nullptr || len < 0 || buf == nullptr)
        return -1;
    VSTREAM* stream = state->stream;
    // A client that keeps making errors gets slower answers.
    int slept = 0;
    // Both limits must be above 0 to slow anyone down. With a soft limit of 10, the tenth counted
    // error makes this and every later write sleep first, so a reply split into several writes is
    // delayed several times.
    if (var_chat_soft_erlim > 0 && state->errorCount >= var_chat_soft_erlim &&
        var_chat_err_sleep > 0) {
        chat_tarpit_sleep_for_testing((unsigned)var_chat_err_sleep);
        slept = 1;
    }
    int n = chat_fputs(state, static_cast<const char*>(buf), len, stream);
    count += len;
    // After a sleep the answer is pushed out at once, so the client is not kept waiting longer.
    // Otherwise it takes more than 10 seconds since the last stream I/O; exactly 10 does not
    // flush.
    if (slept || time(nullptr) - stream->io_time > 10) vstream_fflush(stream);
    // A timeout also sets the error flag; report the timeout.
    if (vstream_ftimeout(stream)) {
        state->chatError = CHAT_ERR_TIMEOUT;
        state->reason.set("connect time out");
        state->quit = 1;
    } else if (vstream_ferror(stream)) {
        state->chatError = CHAT_ERR_LOST;
        state->reason.set("connect error");
        // Setting quit is what ends the service loop; the return value alone would not stop it.
        state->quit = 1;
    }
    return n;
}

int ChatOutputStream::write(const void* buf, int off, int len) {
    if (buf == nullptr || off < 0) return -1;
    return write(static_cast<const char*>(buf) + off, len);
}

int ChatOutputStream::write(int c) {
    // Keeps the low eight bits only, so 0x141 is written as 0x41.
    unsigned char byte = (unsigned char)c;
    return write(&byte, 1) == 1 ? 1 : -1;
}

void ChatOutputStream::close() { closed = 1; }

ChatWriter::~ChatWriter() { ChatWriter::close(); }

long ChatWriter::tellp() { return out.tellp(); }

Writer& ChatWriter::write(int c) {
    out.write(c);
    return *this;
}

Writer& ChatWriter::write(const char* s) {
    if (s) out.write(s, (int)strlen(s));
    return *this;
}

Writer& ChatWriter::write(const char* s, int len) { return write(s, 0, len); }

Writer& ChatWriter::write(const char* s, int off, int len) {
    if (s && off >= 0) out.write(s + off, len);
    return *this;
}

Writer& ChatWriter::write(const VornString_Base& s) { return write(s, 0, s.length()); }

Writer& ChatWriter::write(const VornString_Base& s, int len) { return write(s, 0, len); }

Writer& ChatWriter::write(const VornString_Base& s, int off, int len) {
    // An offset equal to the length is accepted and writes zero bytes.
    if (off < 0 || off > s.length() || len < 0) return *this;
    // Subtracting from the length avoids the overflow that off + len could cause. For a
    // 10-character string with off 8 and len 5, len becomes 2.
    if (len > s.length() - off) len = s.length() - off;
    out.write(s.data() + off, len);
    return *this;
}

int ChatWriter::flush() { return 0; }

void ChatWriter::close() {
    if (closed) return;
    out.close();
    closed = 1;
}

ChatResponse::ChatResponse(ChatState* st)
    : state(st),
      writer(st),
      buffered(nullptr),
      bufferSize(4096),
      contentType("text/plain"),
      contentLength(0),
      committed(0),
      commitOnFlush(1),
      lentBuffer(nullptr) {}

BufferedWriter* ChatResponse::bufferedWriter() {
    if (buffered) return buffered;
    if (lentBuffer && bufferSize == 4096)
        buffered = new (bufferedSpace) BufferedWriter(&writer, lentBuffer, 4096);
    else
        buffered = new BufferedWriter(&writer, bufferSize);
    return buffered;
}

void ChatResponse::dropBuffered() {
    if (buffered == reinterpret_cast<BufferedWriter*>(bufferedSpace))
        buffered->~BufferedWriter();
    else
        delete buffered;
    buffered = nullptr;
}

static int stream_failed(const ChatState* state) {
    // A missing state or stream counts as failed, so callers need no null checks of their own.
    return state == nullptr || state->stream == nullptr || vstream_ftimeout(state->stream) ||
           vstream_ferror(state->stream);
}

int ChatResponse::sendBuffer(const char* buf, long len) {
    if (stream_failed(state) || buf == nullptr) return -1;
    bufferedWriter();
    long done = 0;
    while (done < len) {
        int piece = (int)(len - done > 4096 ? 4096 : len - done);
        buffered->write(buf + done, piece);
        done += piece;
        if (stream_failed(state)) break;
    }
    return (int)done;
}

ChatResponse::~ChatResponse() {
    if (buffered) {
        buffered->flush();
        dropBuffered();
    }
}

int ChatResponse::reply(int code, const char* fmt, ...) {
    // Only the bytes formatted are sent: nothing to clear first.
    char buf[4096];
    int32_t word = code;
    memcpy(buf, &word, sizeof(word));
    va_list ap;
    va_start(ap, fmt);
    // The size of 4091 includes the terminator, so the code and text together fit the 4096-byte
    // buffer.
    int n = vsnprintf(buf + 4, 4091, fmt, ap);
    va_end(ap);
    if (n < 0) n = 0;
    // vsnprintf returns the length the full text would have had. A 5000-character text gives n =
    // 5000, is cut to 4090, and 4094 bytes are sent with the code.
    if (n > 4090) n = 4090;
    return sendBuffer(buf, 4 + n);
}

int ChatResponse::send(const char* fmt, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (n < 0) n = 0;
    if (n > 4095) n = 4095;
    return sendBuffer(buf, n);
}

int ChatResponse::send(const VornString_Base& s) { return sendBuffer(s.data(), s.length()); }

int ChatResponse::sendContent(const VornString_Base& s) { return sendBuffer(s.data(), s.length()); }

int ChatResponse::sendContent(const char* buf, long len) { return sendBuffer(buf, len); }

void ChatResponse::setQuitCommand(int q) {
    // Any value other than 1 clears quit, even if something else had set it.
    if (state) state->quit = (q == 1) ? 1 : 0;
}

void ChatResponse::setContentLength(long n) {
    if (n >= 0) contentLength = n;
}

void ChatResponse::setContentType(const VornString_Base& t) {
    // Passing the response's own contentType must not overwrite the string while it is being read.
    if (&t != &contentType) contentType.set(t);
}

int ChatResponse::flushBuffer() { return bufferedWriter()->flush(); }

int ChatResponse::resetBuffer() {
    // Called for its side effect of updating committed.
    isCommitted();
    return 0;
}

int ChatResponse::isCommitted() {
    if (committed) return 1;
    if (buffered && buffered->tellp() >= 1) {
        committed = 1;
        return 1;
    }
    return 0;
}

int ChatResponse::reset() {
    if (isCommitted()) return 0;
    if (buffered) dropBuffered();
    return 1;
}

void ChatResponse::commit() {}

void ChatResponse::restart() {
    if (buffered) {
        // A closed writer or one of another size would not be the one a new
        // response makes.
        if (buffered->isClosed() || buffered->bufferSize() != 4096) {
            buffered->flush();
            dropBuffered();
        } else {
            buffered->restart();
        }
    }
    writer.restart();
    bufferSize = 4096;
    contentType.set("text/plain");
    contentLength = 0;
    committed = 0;
    commitOnFlush = 1;
}

}  // namespace vorn
