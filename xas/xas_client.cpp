// The XAS client service: the prepared submit and the whole exchange.
#include "xas/xas_client.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "chat/chat_io.h"
#include "config/mail_params.h"
#include "util/msg.h"
#include "util/vstream.h"

namespace vorn {

namespace {

void push(VornVector<VornString_Base>& v, const VornString_Base& s) { v.insert(v.size(), s); }

// Appends n bytes, growing the storage geometrically: the string's own
// growth is linear, which would make a large body quadratic.
// room: bytes the caller is about to add itself (they are not appended).
void append_bytes(VornString_Base& s, const char* data, int n, int room = 0) {
    const int64_t need = static_cast<int64_t>(s.length()) + n + room + 1;
    if (need > s.capacity()) {
        int64_t want = static_cast<int64_t>(s.capacity()) * 2;
        if (want < need) want = need;
        if (want > INT32_MAX - 8) want = need;
        s.reserve(static_cast<int32_t>(want));
    }
    s.append(data, n);
}

// One exchange over a connected state. Every step returns false with error
// set when the exchange cannot go on.
class ClientExchange {
  public:
    ClientExchange(XASState& st, XASExchange& ex)
        : st_(st), ex_(ex), in_(st.getXASRequest()->reader), out_(*st.getXASResponse()) {}

    // Checks and encodes the whole request before anything is sent, so that
    // a request that cannot be expressed leaves the connection untouched.
    bool prepare() {
        if (ex_.method.empty()) return fail("no method");
        if (ex_.uri.empty()) return fail("no URI");
        if (ex_.chunkSize < 1 || ex_.chunkSize > XASP_MAX_LENGTH)
            return fail("body chunk size out of range");
        if (ex_.headerNames.size() != ex_.headerValues.size())
            return fail("header names and values differ in number");
        head_.reserve(headSize());
        bool ok = text(XASP_METHOD, ex_.method) && text(XASP_URI, ex_.uri) &&
                  text(XASP_QUERY_STRING, ex_.queryString) && text(XASP_PROTOCOL, ex_.protocol) &&
                  text(XASP_SERVER_NAME, ex_.serverName);
        if (ok && ex_.serverPort > 0) number(XASP_SERVER_PORT, ex_.serverPort);
        ok = ok && text(XASP_REMOTE_HOST, ex_.remoteHost) && text(XASP_REMOTE_ADDR, ex_.remoteAddr);
        for (uint32_t i = 0; ok && i < ex_.headerNames.size(); ++i) {
            if (ex_.headerNames[i].empty()) return fail("empty header name");
            ok = text(XASP_HEADER, ex_.headerNames[i]) && value(ex_.headerValues[i]);
        }
        if (!ok) return false;
        if (!ex_.body.empty()) number(XASP_CONTENT_LENGTH, ex_.body.length());
        if (!text(XASP_CONTENT_TYPE, ex_.contentType)) return false;
        chunks_ = static_cast<int>((static_cast<int64_t>(ex_.body.length()) + ex_.chunkSize - 1) /
                                   ex_.chunkSize);
        return true;
    }

    bool run() {
        // The header phase ends with the first chunk, or with the end; the
        // second chunk may follow at once.
        // The head is sent once: its storage carries the first chunks too.
        std::string& out = head_;
        addAllowed(out);
        if (!send(out)) return false;
        for (;;) {
            int code, len;
            if (!readHeader(code, len) || !take(code, len)) return false;
            if (done_) return true;
            if (!endSent_) {
                out.clear();
                addAllowed(out);
                if (!out.empty() && !send(out)) return false;
            }
        }
    }

    bool fail(const char* why) {
        ex_.error = why;
        return false;
    }

  private:
    int endCode() const { return ex_.closeAfter ? XASP_CLOSE : XASP_END; }

    static void packet(std::string& out, int code, const char* data, int len) {
        char header[XASP_HEADER_SIZE];
        xasp_put_header(header, code, len);
        out.append(header, sizeof(header));
        if (len > 0) out.append(data, static_cast<size_t>(len));
    }

    // Bytes of the head's packets (an upper bound: empty texts are left
    // out), so that the head is built in one block.
    size_t headSize() const {
        size_t n = 4 * 16 + ex_.method.length() + ex_.uri.length() + ex_.queryString.length() +
                   ex_.protocol.length() + ex_.serverName.length() + ex_.remoteHost.length() +
                   ex_.remoteAddr.length() + ex_.contentType.length() + 2 * 16;
        for (uint32_t i = 0; i < ex_.headerNames.size(); ++i)
            n += 8 + ex_.headerNames[i].length() + ex_.headerValues[i].length();
        return n;
    }

    // A decimal packet of a positive number.
    void number(int code, int value) {
        VornString_Base digits;
        vornstring_append_decimal(digits, value);
        packet(head_, code, digits.data(), digits.length());
    }

    // A text packet, left out when the text is empty.
    bool text(int code, const VornString_Base& s) {
        if (s.empty()) return true;
        if (s.length() > XASP_MAX_LENGTH) return fail("request field longer than a packet");
        packet(head_, code, s.data(), s.length());
        return true;
    }

    // A header's value packet: sent even when empty, as H needs its V.
    bool value(const VornString_Base& s) {
        if (s.length() > XASP_MAX_LENGTH) return fail("request field longer than a packet");
        packet(head_, XASP_VALUE, s.data(), s.length());
        return true;
    }

    void addChunk(std::string& out) {
        // The product is formed in 64 bits. For 10000 bytes in chunks of 4096 with sent_ at 2, off
        // is 8192 and the last chunk gets the remaining 1808 bytes.
        const int64_t off = static_cast<int64_t>(sent_) * ex_.chunkSize;
        int len = static_cast<int>(ex_.body.length() - off);
        if (len > ex_.chunkSize) len = ex_.chunkSize;
        packet(out, XASP_DATA, ex_.body.data() + off, len);
        ++sent_;
    }

    // The server reads the first chunk with the head and the second one
    // unprompted, and acknowledges every later chunk before it reads the
    // next packet: staying one chunk ahead of it never blocks either side.
    // The end follows the last chunk at once.
    void addAllowed(std::string& out) {
        while (sent_ < chunks_ && sent_ < 2 + ex_.acks) addChunk(out);
        // With five chunks and no acknowledgement the loop stops at sent_ = 2 and no end is sent;
        // after three acknowledgements all five are out and the end goes in the same write.
        // Without a body sent_ and chunks_ are both 0, so the end leaves with the head. endSent_
        // keeps it from being sent twice.
        if (sent_ == chunks_ && !endSent_) {
            packet(out, endCode(), nullptr, 0);
            endSent_ = true;
        }
    }

    bool send(const std::string& bytes) {
        const long n = static_cast<long>(bytes.size());
        // A short write counts as a lost connection. Both the response's buffer and the stream are
        // flushed, or the server could wait for bytes still held here while this side waits for
        // its answer.
        if (out_.sendBuffer(bytes.data(), n) != n || out_.flushBuffer() < 0 ||
            vstream_fflush(st_.stream) != 0 || st_.quit) {
            if (st_.reason.empty()) st_.setReason("lost connection");
            return fail(st_.reason.c_str());
        }
        ex_.bytesSent += n;
        return true;
    }

    bool readExact(char* buf, int n) {
        int got = 0;
        while (got < n) {
            const int k = in_.read(buf + got, n - got);
            // read may deliver fewer bytes than asked, so the loop goes on until n have arrived; a
            // result below 1 ends the exchange. bytesReceived counts only blocks read completely.
            if (k < 1) {
                if (st_.reason.empty()) st_.setReason("lost connection");
                return fail(st_.reason.c_str());
            }
            got += k;
        }
        ex_.bytesReceived += n;
        return true;
    }

    // n bytes read in place when the stream holds them already (valid until
    // the next read), else null: read them with readExact then.
    const char* held(int n) {
        const char* p = in_.in.peek(n);
        if (p) {
            in_.in.take(n);
            ex_.bytesReceived += n;
        }
        return p;
    }

    bool readHeader(int& code, int& len) {
        char header[XASP_HEADER_SIZE];
        if (const char* p = held(XASP_HEADER_SIZE))
            memcpy(header, p, sizeof(header));
        else if (!readExact(header, sizeof(header)))
            return false;
        code = static_cast<unsigned char>(header[0]);
        len = xasp_get_length(header);
        return true;
    }

    // The payload, read in pieces so that memory follows the bytes that
    // arrive rather than the length announced.
    // Straight into the string's storage where it has (or gets) room.
    bool readText(VornString_Base& into, int len) {
        into.clear();
        const int PIECE = 4096;
        while (len > 0) {
            const int n = len < PIECE ? len : PIECE;
            if (const char* p = held(n)) {
                append_bytes(into, p, n);
                len -= n;
                continue;
            }
            if (into.capacity() - 1 - into.length() < n) append_bytes(into, "", 0, n);
            if (into.capacity() - 1 - into.length() >= n) {
                if (!readExact(into.buffer() + into.length(), n)) return false;
                into.setLength(into.length() + n);
            } else {
                char piece[PIECE];
                if (!readExact(piece, n)) return false;
                append_bytes(into, piece, n);
            }
            len -= n;
        }
        return true;
    }

    bool protocolError(int code, const char* where) {
        char why[128];
        if (code >= 0x21 && code < 0x7f)
            snprintf(why, sizeof(why), "unexpected packet '%c' %s", code, where);
        else
            snprintf(why, sizeof(why), "unexpected packet 0x%02x %s", code, where);
        ex_.error = why;
        return false;
    }

    bool take(int code, int len) {
        // Acknowledgements come while the server reads the body, which may
        // be after its response when the servlet left the body unread.
        if (code == XASP_ACK) {
            ++ex_.acks;
            return len == 0 || skip(len);
        }
        if (code == XASP_END) return finish(len);
        switch (phase_) {
            case Phase::Status:
                if (code != XASP_STATUS) return protocolError(code, "before the status line");
                return status(len);
            case Phase::Headers:
                if (code == XASP_HEADER) {
                    if (!readText(name_, len)) return false;
                    phase_ = Phase::Value;
                    return true;
                }
                if (code == XASP_HEAD_FINISH) {
                    phase_ = Phase::Body;
                    ex_.onHead();
                    return len == 0 || skip(len);
                }
                return protocolError(code, "in the response head");
            case Phase::Value: {
                if (code != XASP_VALUE) return protocolError(code, "after a header name");
                if (!readText(value_, len)) return false;
                push(ex_.responseNames, name_);
                push(ex_.responseValues, value_);
                phase_ = Phase::Headers;
                return true;
            }
            case Phase::Body:
                if (code == XASP_DATA) return body(len);
                if (code == XASP_FLUSH) {
                    ++ex_.flushes;
                    return len == 0 || skip(len);
                }
                return protocolError(code, "in the response body");
        }
        return protocolError(code, "");
    }

    bool skip(int len) {
        VornString_Base drop;
        return readText(drop, len);
    }

    // "HTTP/1.1 200 OK": the three digits after the first blank.
    bool status(int len) {
        if (!readText(ex_.statusLine, len)) return false;
        const char* s = ex_.statusLine.c_str();
        const char* blank = strchr(s, ' ');
        if (!blank || strncmp(s, "HTTP/", 5) != 0) return fail("malformed status line");
        int code = 0;
        for (int i = 1; i <= 3; ++i) {
            // The characters are tested one at a time, so a line that ends early stops at its
            // terminator before anything beyond it is read. For "HTTP/1.1 200 OK" code grows 2,
            // 20, 200, and blank[4] is the blank before OK; "2000" is refused there.
            if (blank[i] < '0' || blank[i] > '9') return fail("malformed status line");
            code = code * 10 + (blank[i] - '0');
        }
        if (blank[4] != 0 && blank[4] != ' ') return fail("malformed status line");
        ex_.status = code;
        phase_ = Phase::Headers;
        return true;
    }

    bool body(int len) {
        char piece[4096];
        while (len > 0) {
            const int n = len < static_cast<int>(sizeof(piece)) ? len : sizeof(piece);
            const char* p = held(n);
            if (!p) {
                if (!readExact(piece, n)) return false;
                p = piece;
            }
            ex_.bodyLength += n;
            ex_.onBody(p, n);
            len -= n;
        }
        return true;
    }

    bool finish(int len) {
        if (len != 0 && !skip(len)) return false;
        if (!endSent_)
            return fail("the server ended the exchange before the request body was sent");
        // An end before any status line passes and leaves ex_.status at the 0 set by
        // clearResponse; an end in the middle of the head does not.
        if (phase_ != Phase::Status && phase_ != Phase::Body)
            return fail("the response head was cut short");
        // A response to HEAD may announce a length without sending a body, so the comparison is
        // left out for it.
        if (phase_ == Phase::Body && !ex_.method.equals("HEAD")) {
            const VornString_Base* cl = ex_.responseHeader("Content-Length");
            if (cl) {
                char* end = nullptr;
                const long long n = strtoll(cl->c_str(), &end, 10);
                // An empty value needs its own test: strtoll returns 0 with *end already 0, which
                // would match an empty body. Trailing text such as "12x" is refused through *end.
                if (cl->empty() || *end != 0 || n != ex_.bodyLength)
                    return fail("the body length differs from its Content-Length");
            }
        }
        done_ = true;
        return true;
    }

    enum class Phase { Status, Headers, Value, Body };

    XASState& st_;
    XASExchange& ex_;
    ChatReader& in_;
    XASResponse& out_;
    std::string head_;
    int chunks_ = 0;
    int sent_ = 0;
    bool endSent_ = false;
    bool done_ = false;
    Phase phase_ = Phase::Status;
    VornString_Base name_;
    VornString_Base value_;
};

}  // namespace

XASClientProtocol::~XASClientProtocol() {}

XASServiceCommand::~XASServiceCommand() {}

XASExchange::~XASExchange() {}

void XASExchange::addHeader(const VornString_Base& name, const VornString_Base& value) {
    push(headerNames, name);
    push(headerValues, value);
}

// Compares without case and returns the first match. The pointer refers into responseValues, so it
// holds only until that vector changes, as in clearResponse or when another header is stored.
const VornString_Base* XASExchange::responseHeader(const char* name) const {
    for (uint32_t i = 0; i < responseNames.size() && i < responseValues.size(); ++i)
        if (strcasecmp(responseNames[i].c_str(), name) == 0) return &responseValues[i];
    return nullptr;
}

void XASExchange::clearResponse() {
    status = 0;
    statusLine.clear();
    // Emptied in place: the next exchange reuses the storage.
    responseNames.clear();
    responseValues.clear();
    responseBody.clear();
    bodyLength = 0;
    flushes = 0;
    acks = 0;
    bytesSent = 0;
    bytesReceived = 0;
    error.clear();
}

void XASExchange::onHead() {}

void XASExchange::onBody(const char* data, int len) { append_bytes(responseBody, data, len); }

int XASService::submit(XASServiceCommand& command) {
    init();
    ServiceLock lock(mutex);
    if (connected) {
        command.result = -1;
        state.getXASRequest();
        state.getXASResponse();
        state.resetChat();
    }
    return -1;
}

int XASService::exchange(XASExchange& ex) {
    init();
    int result = -1;
    bool closeIt = false;
    {
        ServiceLock lock(mutex);
        ex.clearResponse();
        if (!connected) {
            ex.error = "not connected";
            return -1;
        }
        ClientExchange run(state, ex);
        // prepare has sent nothing when it fails, so the connection is left open for the next
        // exchange.
        if (!run.prepare()) return -1;
        if (run.run()) {
            result = 0;
            closeIt = ex.closeAfter != 0;
        } else {
            // After a failure midway, unread or unsent packets may remain and would be mixed into
            // the next exchange, so the connection is given up.
            closeIt = true;
            msg_error("%s from %s", ex.error.c_str(), state.namaddr ? state.namaddr : "unknown");
        }
        state.resetChat();
    }
    // Runs after the inner block has released the lock; closeIt carries the decision out of it.
    if (closeIt) close();
    return result;
}

}  // namespace vorn
