// XPSResponse: the writer of outgoing XPS frames. On the server it is the
// reply to the current request (status, messages, content); on the client
// the outgoing request (lead text = command name). Messages are collected
// and encoded when the frame is committed; everything goes through the
// chat response's buffered writer, so nothing reaches the connection before
// a flush. Owned by an XPSState; one thread at a time.
#ifndef VORN_XPS_XPS_RESPONSE_H
#define VORN_XPS_XPS_RESPONSE_H

#include "chat/chat_response.h"
#include "core/vornarray.h"
#include "core/vornhashmap.h"
#include "core/vornstring.h"

namespace vorn {

class XPSState;

class XPSResponse : public ChatResponse {
  public:
    XPSState* xpsState;                    // the same object as ChatResponse::state
    VornVector<VornString_Base> messages;  // not yet encoded
    VornString_Base leadText;              // non-empty: written as the lead
    VornString_Base charset;               // empty means "GB2312"
    char encoding;                         // codec letter of the messages
    int errorCode;                         // 0 success, else a negative code
    int contentLeft;                       // declared content not yet sent
    VornString_Base frame;                 // header and messages being written; kept
                                           // between exchanges for its storage

    // Takes charset and encoding from the state as they are now.
    explicit XPSResponse(XPSState* st);
    // Commits first when commitOnFlush is set; the base then flushes the
    // buffered writer.
    ~XPSResponse() override;

    // Setters; each does nothing once the response is committed.
    void setErrorCode(int code);
    // The letter when XPSConverter accepts it, else 'A'.
    void setCharacterEncoding(char letter);
    void setCharacterCharset(const VornString_Base& cs);

    // setErrorCode, the text as a message, commit. The text's length.
    int reply(int code, const VornString_Base& text);
    // setErrorCode, sendParameterMap, commit. The message's length.
    int reply(int code, const Vorn_StringMap& map);
    // Appends each element as a message.
    void sendMessages(const VornArray<VornString_Base>& texts);
    // Appends one message "k=v&k=v..." with keys and values URL-encoded, in
    // map order (an empty map appends an empty message).
    void sendParameterMap(const Vorn_StringMap& map);
    // Appends one message (dropped silently when the vector cannot grow).
    void addMessage(const VornString_Base& text);

    // Virtual operations of ChatResponse replaced here.

    // Formats (at most 1023 characters), setErrorCode, the text (even
    // empty) as a message, commit. The text's length.
    __attribute__((format(printf, 3, 4))) int reply(int code, const char* fmt, ...) override;
    // Formats (at most 4095 characters) and sends the text as content.
    __attribute__((format(printf, 2, 3))) int send(const char* fmt, ...) override;
    int send(const VornString_Base& s) override;
    int sendContent(const VornString_Base& s) override;
    // Content bytes after the frame header. -1 for a null or empty piece,
    // or for a piece larger than what remains of the declared length once
    // the header is out; content sent before the first commit fixes the
    // declared length to its own size. The bytes handed over, or -1.
    int sendContent(const char* buf, long len) override;
    // Unless committed, already counting content, or negative: declared
    // length = contentLeft = n.
    void setContentLength(long n) override;
    // commit when commitOnFlush is set, then flush the buffered writer.
    int flushBuffer() override;
    int isCommitted() override;
    // 0 once committed; else every message dropped and 1.
    int reset() override;
    // Writes the header and the messages, once: lead ("+OK", the code, or
    // the lead text), charset "." letter, count "." length, messages. Letter
    // A becomes L when a message holds '|'. An empty response (no messages,
    // no content, no lead, code 0) writes nothing.
    void commit() override;

    // Ends the exchange as the destructor would (commit when commitOnFlush
    // is set, then the buffered output flushed) and leaves the response as
    // a new one made now: messages and lead emptied, code 0, charset and
    // encoding taken from the state. Storage is kept for the next exchange.
    void restart();
};

}  // namespace vorn

#endif
