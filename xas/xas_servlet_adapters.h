// The servlet interface over XASP: XASHttpServletRequest and
// XASHttpServletResponse present a RunnerRequest and a RunnerResponse to a
// servlet; XASHttpServletInputStream and XASHttpServletOutputStream carry the
// request body in and the response body out through the exchange's
// RunnerFilter. The runner objects create and own the two streams; the
// dispatcher builds the request and response adapters for one servlet call.
// All of them belong to the exchange's thread.
//
// When the response head goes out: the output stream collects the body and
// sends it at the end of the exchange (or when the servlet closes the
// stream), after a head with the exact Content-Length. A flush by the
// servlet before that commits the head without a Content-Length (unless the
// servlet set one) and from then on streams the body: each flush sends what
// was written since the last one, so no byte is sent twice; the front end
// relays such a body with chunked transfer coding.
#ifndef VORN_XAS_XAS_SERVLET_ADAPTERS_H
#define VORN_XAS_XAS_SERVLET_ADAPTERS_H

#include "core/vornstring.h"
#include "servlet/servlet.h"
#include "xas/runner_filter.h"
#include "xas/runner_request.h"
#include "xas/runner_response.h"

namespace vorn {

class XASHttpServletInputStream : public ServletInputStream {
  public:
    RunnerRequest* request;    // not owned
    RunnerFilter* filter;      // not owned; null reads as an empty body
    char buffer[4096];         // body bytes read ahead
    int position = 0;          // next unread byte of buffer
    int limit = 0;             // valid bytes in buffer
    VornString_Base encoding;  // "ISO-8859-1"; stored, not used

    XASHttpServletInputStream(RunnerRequest* req, RunnerFilter* f, const char* enc);
    // close().
    ~XASHttpServletInputStream() override;

    // -1 when closed; else the bytes buffered, else the current chunk's
    // unread bytes, else -1.
    int available() override;
    // One body byte (0..255); -1 at the end of the body or once closed.
    int read() override;
    int read(void* buf, int len) override;  // read(buf, 0, len)
    // Blocks until len bytes have come or the body has ended; the number
    // delivered, -1 when none (or for bad arguments, or once closed).
    int read(void* buf, int off, int len) override;
    // Passes over up to n bytes; the number passed over.
    long skip(long n) override;
    // Once: reads the rest of the body (acknowledging chunks) and drops it.
    void close() override;

    // Refills buffer from the filter: 1, or 0 at the end of the body.
    int readBuffer();
    // Up to n buffered bytes (refilling once when empty); -1 at the end.
    int read2(char* buf, int off, int n);
};

class XASHttpServletOutputStream : public ServletOutputStream {
  public:
    RunnerRequest* request;    // not owned
    RunnerResponse* response;  // not owned; its head is written here
    RunnerFilter* filter;      // not owned; null sends nothing
    char buffer[4096];         // packet buffer; bytes 0..3 for the header
    int position = 4;          // next free byte of buffer
    VornString_Base encoding;  // "ISO-8859-1"; stored, not used
    int start = 4;             // first payload byte of buffer
    VornString_Base cache;     // body written and not yet sent

    XASHttpServletOutputStream(RunnerRequest* req, RunnerResponse* resp, RunnerFilter* f);
    // close().
    ~XASHttpServletOutputStream() override;

    long tellp() override;  // bytes written by the servlet
    // The servlet's flush: commits the head (without a body length) if not
    // yet done, sends what was written since the last send, then
    // XASP_FLUSH. Nothing once closed. Always 0.
    int flush() override;
    int write(const void* buf, int len) override;  // write(buf, 0, len)
    // cacheWrite.
    int write(const void* buf, int off, int len) override;
    // One byte into the cache: 1, or -1 once closed.
    int write(int c) override;
    // finish().
    void close() override;

    // The end of the body (from the exchange's end or close): the head with
    // the exact length when nothing was sent yet, the unsent body, then
    // XASP_FLUSH; the stream is closed afterwards. Nothing once closed.
    void finish();
    // Appends n bytes at buf + off to the cache: n, or -1 (nothing changed)
    // for a null buf, a negative off, n < 1, a closed stream or no memory.
    int cacheWrite(const char* buf, int off, int n);
    // Writes the response head once (the response becomes committed).
    void writeHeaders(int length);
    // Packs bytes into buffer, sending each full 4,096-byte packet; the new
    // position, or -1 for bad arguments.
    int filterWrite(const char* buf, int off, int n);
    int filterWrite(char c);
    // Sends the partly filled packet, if any, then XASP_FLUSH.
    void filterFlush();

  private:
    void sendPacket();
    void sendBody(int final);
};

// The servlet's view of a RunnerRequest. getAuthType, getDateHeader,
// getIntHeader, getPathInfo, getPathTranslated, getRemoteUser and
// getServletPath keep the base behaviour (headers named after the CGI
// variables).
class XASHttpServletRequest : public HttpServletRequest {
  public:
    RunnerRequest* request;  // not owned

    explicit XASHttpServletRequest(RunnerRequest* req) : request(req) {}
    ~XASHttpServletRequest() override;

    void getAttribute(const VornString_Base& name, VornString_Base& out) override;
    int getAttributeNames(ServletStringArray& out) override;
    void getCharacterEncoding(VornString_Base& out) override;
    void setCharacterEncoding(const VornString_Base& name) override;
    // Content-Length as a decimal number; -1 when absent or below 1.
    int getContentLength() override;
    void getContentType(VornString_Base& out) override;  // empty when absent
    ServletInputStream* getInputStream() override;
    void getParameter(const VornString_Base& name, VornString_Base& out) override;
    int getParameterNames(ServletStringArray& out) override;
    int getParameterValues(const VornString_Base& name, ServletStringArray& out) override;
    int getParameterMap(ServletParameterMap& out) override;
    void getProtocol(VornString_Base& out) override;
    void getScheme(VornString_Base& out) override;  // "https" when secure, else "http"
    void getServerName(VornString_Base& out) override;
    int getServerPort() override;
    ServletReader* getReader() override;  // creates the input stream when needed
    void getRemoteAddr(VornString_Base& out) override;
    void getRemoteHost(VornString_Base& out) override;
    void setAttribute(const VornString_Base& name, const VornString_Base& value) override;
    void removeAttribute(const VornString_Base& name) override;
    void getLocale(Locale& out) override;
    int getLocales(ServletLocaleArray& out) override;
    int isSecure() override;
    int getRemotePort() override;                      // -1
    void getLocalName(VornString_Base& out) override;  // "localhost"
    void getLocalAddr(VornString_Base& out) override;  // "127.0.0.1"
    int getLocalPort() override;                       // -1
    int getHeader(const VornString_Base& name, VornString_Base& out) override;
    int getHeaders(const VornString_Base& name, ServletStringArray& out) override;
    int getHeaderNames(ServletStringArray& out) override;
    void getMethod(VornString_Base& out) override;
    void getQueryString(VornString_Base& out) override;
    void getRequestURI(VornString_Base& out) override;  // blanks and '?' encoded
};

// The servlet's view of a RunnerResponse. The date and int header forms keep
// the base behaviour.
class XASHttpServletResponse : public HttpServletResponse {
  public:
    RunnerResponse* response;  // not owned

    explicit XASHttpServletResponse(RunnerResponse* resp) : response(resp) {}
    ~XASHttpServletResponse() override;

    // The response's encoding, or "ISO-8859-1" when none is set.
    void getCharacterEncoding(VornString_Base& out) override;
    void getContentType(VornString_Base& out) override;
    ServletOutputStream* getOutputStream() override;
    ServletWriter* getWriter() override;  // creates the output stream when needed
    // "ISO-8859-1" (any case) clears the encoding, another name is stored;
    // the content type stays as it is.
    void setCharacterEncoding(const VornString_Base& name) override;
    // Ignored once the head is written.
    void setContentLength(int length) override;
    void setContentType(const VornString_Base& type) override;
    int containsHeader(const VornString_Base& name) override;
    void setHeader(const VornString_Base& name, const VornString_Base& value) override;
    void addHeader(const VornString_Base& name, const VornString_Base& value) override;
    int removeHeader(const VornString_Base& name) override;
    void setStatus(int code) override;
};

}  // namespace vorn

#endif
