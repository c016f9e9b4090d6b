// The XASP packet layer shared by the server and client sides of XAS: the
// packet codes of both directions, the 4-byte packet header (a code letter and
// a 24-bit big-endian payload length), the two size limits of a relayed
// request, and the session objects binding XASP to the chat framework
// (XASState, XASRequest, XASResponse, XASProtocol). One state per connection,
// used by the one thread that runs the conversation.
#ifndef VORN_XAS_XAS_STATE_H
#define VORN_XAS_XAS_STATE_H

#include <cstdint>

#include "chat/chat_protocol.h"
#include "chat/chat_request.h"
#include "chat/chat_response.h"
#include "chat/chat_state.h"

namespace vorn {

// Codes sent by the front end (the request of one exchange).
constexpr char XASP_METHOD = 'd';
constexpr char XASP_URI = 'o';
constexpr char XASP_QUERY_STRING = 'e';
constexpr char XASP_PROTOCOL = 'c';
constexpr char XASP_SERVER_NAME = 'f';
constexpr char XASP_SERVER_PORT = 'g';
constexpr char XASP_REMOTE_HOST = 'h';
constexpr char XASP_REMOTE_ADDR = 'i';
constexpr char XASP_REMOTE_USER = 'm';
constexpr char XASP_IS_SECURE = 'r';
constexpr char XASP_CLIENT_CERT = 't';
constexpr char XASP_KEY = 'k';
constexpr char XASP_CONTENT_LENGTH = 'p';
constexpr char XASP_CONTENT_TYPE = 'q';
constexpr char XASP_SERVER_TYPE = 'u';
constexpr char XASP_SAVE_SESSION = 'B';
constexpr char XASP_LOAD_SESSION = 'C';
constexpr char XASP_KILL_SESSION = 'I';
constexpr char XASP_DUMP_SESSION = 'L';
constexpr char XASP_SESSION_SRUN = 'J';
constexpr char XASP_SESSION_GROUP = 's';
constexpr char XASP_CLOSE = 'X';
constexpr char XASP_PING = 'P';

// Codes of both directions.
constexpr char XASP_HEADER = 'H';  // header name; a V packet follows
constexpr char XASP_VALUE = 'V';   // value of the H (or k) just before
constexpr char XASP_DATA = 'D';    // a body chunk
constexpr char XASP_END = 'Z';     // end of the request body / of the exchange

// Codes sent by the server (the response).
constexpr char XASP_ACK = 'A';
constexpr char XASP_STATUS = 'S';
constexpr char XASP_HEAD_FINISH = 'G';
constexpr char XASP_FLUSH = 'F';

// Packet header: code byte, then the payload length in 24 bits, most
// significant byte first. The payload follows unterminated and unescaped.
constexpr int XASP_HEADER_SIZE = 4;
constexpr int XASP_MAX_LENGTH = 0xFFFFFF;
// Largest response body chunk: with its header it fills a 4096-byte buffer.
constexpr int XASP_DATA_MAX = 4092;

// Fills out[0..3] with code and length (cut to 24 bits).
inline void xasp_put_header(unsigned char* out, int code, int length) {
    const uint32_t n = static_cast<uint32_t>(length) & XASP_MAX_LENGTH;
    out[0] = static_cast<unsigned char>(code);
    out[1] = static_cast<unsigned char>(n >> 16);
    out[2] = static_cast<unsigned char>(n >> 8);
    out[3] = static_cast<unsigned char>(n);
}
inline void xasp_put_header(char* out, int code, int length) {
    xasp_put_header(reinterpret_cast<unsigned char*>(out), code, length);
}
// The payload length of the header at in[0..3].
inline int xasp_get_length(const unsigned char* in) { return (in[1] << 16) | (in[2] << 8) | in[3]; }
inline int xasp_get_length(const char* in) {
    return xasp_get_length(reinterpret_cast<const unsigned char*>(in));
}

// Limits of one relayed request. The front end is trusted, but a broken or
// hostile one must not exhaust a service process. Past either limit the
// header phase (or the form) fails: logged, keepAlive cleared, and the
// conversation ends after the exchange. 0 or less: no limit. The service
// program registers both in its integer parameter table (and so lists them
// in XCFG); the library only reads the variables.
//
// Bytes of all header-phase packets of one request, packet headers
// included (so that a flood of empty packets is bounded as well).
#define VAR_XAS_HEADER_SIZE_LIMIT "xas_header_size_limit"
#define DEF_XAS_HEADER_SIZE_LIMIT 65536
extern int var_xas_header_size_limit;
// Bytes of an application/x-www-form-urlencoded body that is parsed into
// parameters.
#define VAR_XAS_FORM_SIZE_LIMIT "xas_form_size_limit"
#define DEF_XAS_FORM_SIZE_LIMIT 2097152
extern int var_xas_form_size_limit;

class XASState;

// The reader (ChatRequest::reader) from which every request packet is read.
class XASRequest : public ChatRequest {
  public:
    XASState* owner;  // not owned

    explicit XASRequest(XASState* st);
    ~XASRequest() override;
};

// The writer (ChatResponse::writer) through which every response packet goes.
// Chat response defaults: content type "text/plain", buffer size 4096.
class XASResponse : public ChatResponse {
  public:
    XASState* owner;  // not owned

    explicit XASResponse(XASState* st);
    ~XASResponse() override;
};

class XASState : public ChatState {
  public:
    XASRequest* request = nullptr;    // owned; null until first needed
    XASResponse* response = nullptr;  // owned; null until first needed

    XASState() = default;

    // Virtual operations in their fixed slot order.

    // Nothing when initStatus is 3; else ChatState::initState, a fresh
    // request and response, initStatus 3.
    void initState(VSTREAM* stream, const char* serviceName) override;
    // recreate != 0 destroys the request and response first; then creates
    // whichever is missing.
    void initRequestResponse(int recreate) override;
    // resetState().
    ~XASState() override;
    // Nothing when stateMode is 4. Else destroys request and response, runs
    // ChatState::resetState and clears initStatus, so that initState can
    // bind the state to a new connection (the client reconnects this way).
    void resetState() override;
    // ChatState::resetChat, then the request and response restarted: every
    // exchange starts with objects as new ones are (their storage kept).
    void resetChat() override;
    ChatRequest* getRequest() override;
    ChatResponse* getResponse() override;

    // The request / response, created when missing.
    XASRequest* getXASRequest();
    XASResponse* getXASResponse();

    // The stream's descriptor for the "[%d]" of the packet logs; -1 without
    // a stream.
    int logFd() const;
};

// Base of the two protocol sides; ChatProtocol::state is the XASState served.
class XASProtocol : public ChatProtocol {
  public:
    XASProtocol() = default;
    explicit XASProtocol(XASState* st) : ChatProtocol(st) {}
    ~XASProtocol() override;
};

}  // namespace vorn

#endif
