// The XPS frame writer.
#include "xps/xps_response.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "oster/coders.h"
#include "oster/streams.h"
#include "xps/xps_converter.h"
#include "xps/xps_state.h"

namespace vorn {

// Collects a reply's code, charset, codec letter and messages unencoded, then turns them into one
// frame header in commit(), which takes effect once. The reply overloads set the code, add a
// message and commit in one go, while sendContent commits by itself and passes content bytes on
// behind the header. Code, charset, letter, length and messages must therefore be in place before
// the first commit. restart() finishes the old exchange and prepares the object for the next.
XPSResponse::XPSResponse(XPSState* st)
    : ChatResponse(st),
      xpsState(st),
      encoding(st ? st->encoding : 0),
      errorCode(0),
      contentLeft(0) {
    // The message vector grows on the first message: a reply of bare bytes
    // ("+OK") allocates nothing for it.
    if (st) charset = st->charset;
}

XPSResponse::~XPSResponse() {
    // This cannot be left to the base destructor: by then messages, leadText and frame are
    // destroyed and a virtual call no longer reaches this class's commit.
    if (commitOnFlush) commit();
}

void XPSResponse::setErrorCode(int code) {
    if (!isCommitted()) errorCode = code;
}

void XPSResponse::setCharacterEncoding(char letter) {
    if (!isCommitted()) encoding = XPSConverter::isEnabledFor(letter) ? letter : 'A';
}

void XPSResponse::setCharacterCharset(const VornString_Base& cs) {
    if (!isCommitted()) charset = cs;
}

void XPSResponse::addMessage(const VornString_Base& text) { messages.push_back(text); }

int XPSResponse::reply(int code, const VornString_Base& text) {
    setErrorCode(code);
    addMessage(text);
    commit();
    return text.length();
}

int XPSResponse::reply(int code, const Vorn_StringMap& map) {
    setErrorCode(code);
    sendParameterMap(map);
    commit();
    return messages.empty() ? 0 : messages[messages.size() - 1].length();
}

void XPSResponse::sendMessages(const VornArray<VornString_Base>& texts) {
    for (uint32_t i = 0; i < texts.length(); ++i) addMessage(texts[i]);
}

void XPSResponse::sendParameterMap(const Vorn_StringMap& map) {
    VornString_Base line, encoded;
    URLEncoder encoder;
    int first = 1;
    for (Vorn_StringMap::const_iterator it = map.begin(); it != map.end(); ++it) {
        if (!first) line.append('&');
        first = 0;
        encoded.clear();
        if (!it->first.empty()) encoder.encode(it->first, encoded);
        line.append(encoded);
        line.append('=');
        // The encoder is skipped for an empty value, so without this clear the key's text would be
        // written again as its value. A key "a" with an empty value gives "a=".
        encoded.clear();
        if (!it->second.empty()) encoder.encode(it->second, encoded);
        line.append(encoded);
    }
    addMessage(line);
}

int XPSResponse::reply(int code, const char* fmt, ...) {
    // vsnprintf terminates what it writes; a format it cannot apply gives
    // an empty text. A lone "%s" of a text, the usual reply, is taken as it
    // is (cut alike) without the formatter.
    char text[1024];
    const char* source = text;
    va_list ap;
    va_start(ap, fmt);
    if (fmt && strcmp(fmt, "%s") == 0) {
        const char* s = va_arg(ap, const char*);
        if (s)
            source = s;
        else if (snprintf(text, sizeof(text), "%s", "(null)") < 0)
            text[0] = 0;
    } else if (vsnprintf(text, sizeof(text), fmt, ap) < 0) {
        text[0] = 0;
    }
    va_end(ap);
    // The limit matches the formatter's cut: a 2000-character argument taken directly also ends up
    // as 1023 characters.
    VornString_Base message(source, static_cast<int32_t>(strnlen(source, sizeof(text) - 1)));
    setErrorCode(code);
    addMessage(message);
    commit();
    return message.length();
}

int XPSResponse::send(const char* fmt, ...) {
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    if (vsnprintf(text, sizeof(text), fmt, ap) < 0) text[0] = 0;
    va_end(ap);
    // A format that yields no characters sends nothing and returns -1, since sendContent refuses a
    // zero length.
    return sendContent(text, static_cast<long>(strlen(text)));
}

int XPSResponse::send(const VornString_Base& s) { return sendContent(s.data(), s.length()); }

int XPSResponse::sendContent(const VornString_Base& s) { return sendContent(s.data(), s.length()); }

// With 100 declared beforehand, pieces of 60 and 40 take contentLeft from 100 to 40 to 0, and a
// further byte gets -1. With nothing declared, a first piece of 10 declares 10 and leaves no room
// for a second.
int XPSResponse::sendContent(const char* buf, long len) {
    if (!buf || len < 1) return -1;
    if (contentLength == 0) setContentLength(len);
    if (isCommitted() && contentLeft < len) return -1;
    commit();
    int n = sendBuffer(buf, len);
    // A failed send must not be subtracted, as -1 would raise the remaining count.
    if (n >= 1) contentLeft -= n;
    return n;
}

void XPSResponse::setContentLength(long n) {
    if (isCommitted() || contentLength > contentLeft || n < 0) return;
    // The frame carries the length as a signed 32-bit number.
    if (n > INT32_MAX) return;
    contentLength = n;
    contentLeft = static_cast<int>(n);
}

int XPSResponse::flushBuffer() {
    // dispatchRequest clears commitOnFlush while a handler runs, so a flush inside the handler
    // does not write the header early.
    if (commitOnFlush) commit();
    return ChatResponse::flushBuffer();
}

int XPSResponse::isCommitted() { return ChatResponse::isCommitted(); }

int XPSResponse::reset() {
    if (isCommitted()) return 0;
    // Only the messages go; code, lead text, charset, letter and declared length stay as set.
    messages.clear();
    return 1;
}

void XPSResponse::restart() {
    // Must precede the clearing below, which would lose the pending frame. The charset and letter
    // used are this object's own copies, so they still hold although XPSState::resetChat has
    // already emptied the state's.
    if (commitOnFlush) commit();
    ChatResponse::restart();
    messages.clear();
    leadText.clear();
    if (xpsState)
        charset = xpsState->charset;
    else
        charset.clear();
    encoding = xpsState ? xpsState->encoding : 0;
    errorCode = 0;
    contentLeft = 0;
}

// A frame gathered on the stack: a usual frame is short, so it goes out
// from there in one piece; only what does not fit goes through the
// response's frame text.
namespace {
class FrameHead {
  public:
    // False (nothing kept) when the text does not fit.
    bool put(const char* text, int32_t n) {
        if (n < 0 || n > room()) return false;
        memcpy(buf_ + used_, text, static_cast<size_t>(n));
        used_ += n;
        return true;
    }
    bool put(char c) { return put(&c, 1); }
    // The decimal digits of v, '-' first when negative.
    bool put_decimal(long v) {
        char digits[24];
        int i = sizeof(digits);
        unsigned long u =
            v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
        do {
            digits[--i] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        if (v < 0) digits[--i] = '-';
        return put(digits + i, static_cast<int32_t>(sizeof(digits)) - i);
    }
    int32_t room() const { return static_cast<int32_t>(sizeof(buf_)) - used_; }
    const char* data() const { return buf_; }
    int32_t size() const { return used_; }
    // Moves what was gathered to the end of line.
    void flush_to(VornString_Base& line) {
        line.append(buf_, used_);
        used_ = 0;
    }

  private:
    char buf_[256];
    int32_t used_ = 0;
};

// A piece that does not fit the head's room goes out directly, after what
// was gathered before it, so the order of the bytes never changes.
void put_piece(FrameHead& head, VornString_Base& line, const char* text, int32_t n) {
    if (head.put(text, n)) return;
    head.flush_to(line);
    if (!head.put(text, n)) line.append(text, n);
}
}  // namespace

void XPSResponse::commit() {
    if (isCommitted()) return;
    if (messages.empty() && contentLength <= 0 && leadText.empty() && errorCode == 0) return;

    VornString_Base& line = frame;
    line.clear();
    FrameHead head;
    if (!leadText.empty()) {
        put_piece(head, line, leadText.data(), leadText.length());
    } else if (errorCode != 0) {
        head.put_decimal(errorCode);
    } else {
        head.put("+OK", 3);
    }
    put_piece(head, line, "|", 1);
    if (charset.empty())
        put_piece(head, line, "GB2312", 6);
    else
        put_piece(head, line, charset.data(), charset.length());

    char letter = XPSConverter::isEnabledFor(encoding) ? XPSConverter::upper(encoding) : 'A';
    if (letter == 'A') {
        for (uint32_t i = 0; i < messages.size(); ++i) {
            if (messages[i].indexOf('|') >= 0) {
                letter = 'L';
                break;
            }
        }
    }
    encoding = letter;
    // The rest of the head is at most 3 + 2 * 21 + 2 characters.
    if (head.room() < 64) head.flush_to(line);
    head.put('.');
    head.put(letter);
    head.put('|');

    if (contentLength < 0) contentLength = contentLeft = 0;
    head.put_decimal(static_cast<long>(messages.size()));
    head.put('.');
    head.put_decimal(contentLength);
    head.put('|');

    VornString_Base scratch;
    for (uint32_t i = 0; i < messages.size(); ++i) {
        const VornString_Base& encoded = XPSConverter::encode(letter, messages[i], scratch);
        if (!encoded.empty()) put_piece(head, line, encoded.data(), encoded.length());
        put_piece(head, line, "|", 1);
    }
    if (line.empty()) {
        sendBuffer(head.data(), head.size());
    } else {
        head.flush_to(line);
        sendBuffer(line.data(), line.length());
    }
    committed = 1;
}

}  // namespace vorn
