// RunnerRequest: the server's picture of one relayed HTTP request. It reads
// the header phase of XASP packets (method, URI, query string, headers and
// the other request facts), parses the query and form parameters, hands the
// body to the servlet through an input stream, owns the exchange's body
// filter, and writes every non-body response packet (writeString). Built on
// the stack of one XAS dispatch, seen by servlets only through the request
// adapter; one thread. scanHeaders reads from any ChatReader, so it can be
// driven from a socketpair, a pipe or memory.
#ifndef VORN_XAS_RUNNER_REQUEST_H
#define VORN_XAS_RUNNER_REQUEST_H

#include "chat/chat_request.h"
#include "chat/chat_response.h"
#include "core/vornarray.h"
#include "core/vornhashmap.h"
#include "core/vornstring.h"
#include "oster/locale.h"
#include "servlet/form_parser.h"
#include "xas/xas_state.h"

namespace vorn {

class RunnerFilter;
class RunnerResponse;
class ServletReader;
class XASHttpServletInputStream;

class RunnerRequest {
  public:
    XASState* state;  // not owned
    int sessionGroup = 0;
    int secure = 0;  // 1 after XASP_IS_SECURE
    VornString_Base remoteUser;
    VornString_Base characterEncoding;  // empty until set or first computed
    Vorn_StringMap attributes;
    VornArray<Locale> locales;  // filled on first demand
    Vorn_StringArrayMap parameters;
    int parametersParsed = 0;
    FormParser formParser;
    VornString_Base method;
    VornString_Base uri;
    VornString_Base queryString;
    VornString_Base protocol;
    int protocolVersion = 0;  // "HTTP/1.1" gives 0x101; 0 when none was sent
    VornString_Base remoteAddr;
    VornString_Base remoteHost;
    VornString_Base serverName;
    int serverPort = 0;
    VornString_Base clientCert;
    VornVector<VornString_Base> headerNames;   // arrival order, repeats kept
    VornVector<VornString_Base> headerValues;  // parallel to headerNames
    int headerCount = 0;                       // pairs stored in both vectors
    char packetHeader[4] = {0, 0, 0, 0};
    int serverType = 0;                                // first character of XASP_SERVER_TYPE
    ChatReader* reader = nullptr;                      // not owned
    ChatWriter* writer = nullptr;                      // not owned
    XASHttpServletInputStream* inputStream = nullptr;  // owned; on demand
    ServletReader* servletReader = nullptr;            // owned; with inputStream
    RunnerFilter* filter = nullptr;                    // owned; by handleConnection
    int firstDataLength = 0;    // length of the XASP_DATA that ended the header phase
    VornString_Base keyText;    // payload of the last session packet or XASP_KEY
    VornString_Base valueText;  // value of the last XASP_KEY pair
    int keepAlive = 0;          // 1 while the connection may carry another exchange
    int srun = 0;
    RunnerResponse* response = nullptr;  // not owned; set by the dispatcher
    // The code that ended the last header phase (0 when it failed before
    // one of XASP_DATA, XASP_END, XASP_CLOSE came).
    int endCode = 0;
    // Header-phase bytes read so far, checked against
    // var_xas_header_size_limit.
    int headerBytes = 0;
    // While set, writeString appends its packets here instead of writing
    // them: a response head goes to the writer in one piece.
    VornString_Base* gathered = nullptr;

    explicit RunnerRequest(XASState& st);
    // Destroys the servlet reader, the input stream (which drains the unread
    // body), then the filter (which closes itself).
    virtual ~RunnerRequest();
    RunnerRequest(const RunnerRequest&) = delete;
    RunnerRequest& operator=(const RunnerRequest&) = delete;

    // Ends the exchange's objects as the destructor would (servlet reader,
    // input stream with its drain, filter with its close and XASP_END) and
    // brings every field back to what a new request on the same state
    // holds. Strings, vectors and tables keep their storage, so that the
    // next exchange on the connection allocates nothing for them.
    void restart();
    // Reads the request of one exchange (header phase) through the state's
    // request reader, creates the filter on the state's response writer,
    // and parses the parameters (a form body is read here).
    void handleConnection();
    // start(), then scanHeaders; a failed phase is logged ("Exception: HTTP
    // protocol headers exception", or "... HTTP protocol exception" without
    // a method) and clears keepAlive. A phase ended by XASP_DATA opens the
    // body in the filter even when it failed, so that the body is drained
    // rather than read as the next exchange. Always 0.
    int handleRequest(ChatReader& reader, ChatWriter& writer);
    // Clears the per-request facts; keepAlive becomes 1.
    void start();
    // Reads header packets until XASP_DATA (its payload left unread),
    // XASP_END or XASP_CLOSE. 1 when a URI was seen, else 0. 0 as well on
    // XASP_PING, on H or k not followed by V, on a short packet, and when
    // the phase outgrows var_xas_header_size_limit (logged; keepAlive
    // cleared and the state's quit set, since the rest of the phase is left
    // unread). Payloads are read as they arrive, never reserved from their
    // announced length; unknown codes are skipped.
    int scanHeaders(ChatReader& reader);
    // Reads one packet header into packetHeader. Returns the number of
    // header bytes read; code and length are set only when it is 4 (both
    // 0 otherwise).
    int readCodeLength(ChatReader& reader, int& code, int& length);
    // Sends one response packet (code and text, at most 16,777,215 bytes)
    // through the writer. An open input stream is closed first, so that the
    // rest of the request body is read before any response packet. Nothing
    // without a writer.
    void writeString(int code, const VornString_Base& text);
    // Logs the error "Exception: %s" with the formatted text (cut at 1023).
    void setException(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Flushes the response's output stream (head and body go out), then
    // closes the filter (drain, XASP_END).
    void finishConnection();
    // Once per request: clears map, adds the query string's pairs and, for
    // a POST of application/x-www-form-urlencoded, the form body's. A body
    // above var_xas_form_size_limit (announced or received) is not parsed:
    // logged, keepAlive cleared, the body abandoned and the state's quit set.
    void parseQuery(Vorn_StringArrayMap& map);

    // Header lookups: names ignore case; arrival order.
    // 0 and the first value in out; -1 (out emptied) when there is none.
    int getHeaderBuffer(const VornString_Base& name, VornString_Base& out);
    int getHeaderBuffer(const char* name, VornString_Base& out);
    // Every value of name in order; their number, or -1.
    int getHeaderBuffers(const VornString_Base& name, VornArray<VornString_Base>& out);
    // Every name, repeats included; headerCount, or -1 when there is none.
    int getHeaderNames(VornArray<VornString_Base>& out);
    // Appends one more header (no replacement).
    void setHeader(const VornString_Base& name, const VornString_Base& value);

    // Locales of the Accept-Language values, split at commas alone (tokens
    // untrimmed, quality suffixes kept).
    void fillLocales();
    // Their number and the locales in out, or -1.
    int getLocales(VornArray<Locale>& out);
    // The first locale; out unchanged when there is none.
    void getLocale(Locale& out);

    // A name never set reads as empty and is entered with an empty value.
    void getAttribute(const VornString_Base& name, VornString_Base& out);
    void setAttribute(const VornString_Base& name, const VornString_Base& value);
    void removeAttribute(const VornString_Base& name);
    // Names in map order; their number, or -1.
    int getAttributeNames(VornArray<VornString_Base>& out);

    // Each first parses the parameters (parseQuery).
    // The first value, or out emptied (a missing name is entered empty).
    void getParameter(const VornString_Base& name, VornString_Base& out);
    // Every value of name; their number, or -1.
    int getParameterValues(const VornString_Base& name, VornArray<VornString_Base>& out);
    // Names in map order; their number, or -1.
    int getParameterNames(VornArray<VornString_Base>& out);
    // A copy of every name's values into out; the number of names, or -1.
    int getParameterMap(Vorn_StringArrayMap& out);

    // The charset of the request's Content-Type, else "gb2312"; computed
    // once per request.
    void getCharacterEncoding(VornString_Base& out);
    // name, or "gb2312" for an empty name.
    void setCharacterEncoding(const VornString_Base& name);
    // uri with every blank and '?' percent-encoded (%20, %3f).
    void getRequestURI(VornString_Base& out);
    // The body stream (created on the first call, with its servlet reader).
    XASHttpServletInputStream* getInputStream();

  private:
    void releaseStreams();
    int headerPhaseFull(int length);
    void appendHeader(const VornString_Base& name, const VornString_Base& value);
    int headerBound() const;
};

}  // namespace vorn

#endif
