// The servlet programming interface: servlet classes, the request, response,
// configuration, context and dispatcher interfaces, and the byte and
// character streams a servlet reads and writes through. The XAS adapters
// implement the request, response and streams; the servlet container
// implements the context and dispatchers; applications derive servlets.
// Virtual operations keep a fixed slot order (after the destructor).
#ifndef VORN_SERVLET_SERVLET_H
#define VORN_SERVLET_SERVLET_H

#include <memory>

#include "core/vornarray.h"
#include "core/vornhashmap.h"
#include "core/vornstring.h"
#include "oster/locale.h"
#include "oster/streams.h"

namespace vorn {

// Out-parameter types shared by all interfaces of the container.
typedef VornArray<VornString_Base> ServletStringArray;
typedef VornArray<Locale> ServletLocaleArray;
typedef Vorn_StringArrayMap ServletParameterMap;

class ServletConfig;
class ServletContext;
class ServletRequest;
class ServletResponse;
class HttpServletRequest;
class HttpServletResponse;

// ---------------------------------------------------------------- streams

class ServletInputStream : public InputStream {
  public:
    ~ServletInputStream() override;
};

class ServletOutputStream : public OutputStream {
  public:
    ~ServletOutputStream() override;
};

// Character reader over a byte stream (characters are bytes). Every read,
// skip and tellp goes to the stream and returns its result; a null stream
// reads as ended (-1, skip 0, tellp 0). close() marks only this reader
// closed: the stream stays open for its other holders, and ready() keeps
// following the stream (1 while it is open).
class ServletReader : public Reader {
  public:
    InputStream* stream;  // not owned

    explicit ServletReader(InputStream* in) : Reader(nullptr), stream(in) {}
    ~ServletReader() override;

    using Reader::read;  // keep the string forms of the base visible
    long tellp() override;
    int read() override;
    int read(char* buf, int len) override;
    int read(char* buf, int off, int len) override;
    long skip(long n) override;
    int ready() override;
    int markSupported() override;           // 0
    int mark(int readAheadLimit) override;  // 0, nothing marked
    void reset() override;                  // nothing
    void close() override;
};

// Character writer over a byte stream. Every write hands its bytes to the
// stream and returns this writer; lengths are cut to the text or string
// given, so nothing past its end is read, and a null text, a negative offset
// or count writes nothing. flush() flushes the stream and returns its
// result (-1 without a stream); tellp() is the stream's count. close() marks
// only this writer closed: it neither flushes nor closes the stream.
class ServletWriter : public Writer {
  public:
    OutputStream* stream;  // not owned

    explicit ServletWriter(OutputStream* out) : Writer(nullptr), stream(out) {}
    ~ServletWriter() override;

    long tellp() override;
    Writer& write(int c) override;
    Writer& write(const char* s) override;
    Writer& write(const char* s, int len) override;
    Writer& write(const char* s, int off, int len) override;
    Writer& write(const VornString_Base& s) override;
    Writer& write(const VornString_Base& s, int len) override;
    Writer& write(const VornString_Base& s, int off, int len) override;
    int flush() override;
    void close() override;
};

// --------------------------------------------------------------- servlets

class Servlet {
  public:
    virtual ~Servlet();
    virtual void init(ServletConfig& config) = 0;
    virtual ServletConfig* getServletConfig() = 0;
    virtual void service(ServletRequest& request, ServletResponse& response) = 0;
    virtual void getServletInfo(VornString_Base& out) = 0;
    virtual void destroy() = 0;
};

// A servlet bound to the configuration it was built with. init does not
// store its argument (the container never calls it); service and destroy do
// nothing; the info text is empty.
class GenericServlet : public Servlet {
  public:
    ServletConfig* config;  // not owned

    explicit GenericServlet(ServletConfig* cfg = nullptr) : config(cfg) {}
    ~GenericServlet() override;

    void init(ServletConfig& config) override;
    ServletConfig* getServletConfig() override;
    void service(ServletRequest& request, ServletResponse& response) override;
    void getServletInfo(VornString_Base& out) override;
    void destroy() override;
};

// The HTTP servlet. The container calls doGet for every method; doGet and
// doPost hand the exchange to the HTTP service, so a servlet may either
// override doGet/doPost or override service(HttpServletRequest&, ...) alone.
// The other defaults do nothing; getLastModified is -1 (unknown).
class HttpServlet : public GenericServlet {
  public:
    explicit HttpServlet(ServletConfig* cfg = nullptr) : GenericServlet(cfg) {}
    ~HttpServlet() override;

    using GenericServlet::service;
    virtual void doGet(HttpServletRequest& request, HttpServletResponse& response);
    virtual long getLastModified(HttpServletRequest& request);
    virtual void doHead(HttpServletRequest& request, HttpServletResponse& response);
    virtual void doPost(HttpServletRequest& request, HttpServletResponse& response);
    virtual void doPut(HttpServletRequest& request, HttpServletResponse& response);
    virtual void doDelete(HttpServletRequest& request, HttpServletResponse& response);
    virtual void service(HttpServletRequest& request, HttpServletResponse& response);

    // Not virtual; they do nothing.
    void doOptions(HttpServletRequest& request, HttpServletResponse& response);
    void doTrace(HttpServletRequest& request, HttpServletResponse& response);
};

// ---------------------------------------------------------------- request

// Counting operations return the number of items delivered into the array,
// or -1 when there are none. Text getters fill `out` in place; what they do
// for a missing value is the implementation's (see the XAS adapters).
class ServletRequest {
  public:
    virtual ~ServletRequest();
    virtual void getAttribute(const VornString_Base& name, VornString_Base& out) = 0;
    virtual int getAttributeNames(ServletStringArray& out) = 0;
    virtual void getCharacterEncoding(VornString_Base& out) = 0;
    virtual void setCharacterEncoding(const VornString_Base& name) = 0;
    virtual int getContentLength() = 0;
    virtual void getContentType(VornString_Base& out) = 0;
    virtual ServletInputStream* getInputStream() = 0;
    virtual void getParameter(const VornString_Base& name, VornString_Base& out) = 0;
    virtual int getParameterNames(ServletStringArray& out) = 0;
    virtual int getParameterValues(const VornString_Base& name, ServletStringArray& out) = 0;
    virtual int getParameterMap(ServletParameterMap& out) = 0;
    virtual void getProtocol(VornString_Base& out) = 0;
    virtual void getScheme(VornString_Base& out) = 0;
    virtual void getServerName(VornString_Base& out) = 0;
    virtual int getServerPort() = 0;
    virtual ServletReader* getReader() = 0;
    virtual void getRemoteAddr(VornString_Base& out) = 0;
    virtual void getRemoteHost(VornString_Base& out) = 0;
    virtual void setAttribute(const VornString_Base& name, const VornString_Base& value) = 0;
    virtual void removeAttribute(const VornString_Base& name) = 0;
    virtual void getLocale(Locale& out) = 0;
    virtual int getLocales(ServletLocaleArray& out) = 0;
    virtual int isSecure() = 0;
    virtual int getRemotePort() = 0;
    virtual void getLocalName(VornString_Base& out) = 0;
    virtual void getLocalAddr(VornString_Base& out) = 0;
    virtual int getLocalPort() = 0;
};

// The base behaviours of the non-pure slots read the CGI variables of the
// same names as request headers (AUTH_TYPE, REQUEST_METHOD, PATH_INFO,
// PATH_TRANSLATED, QUERY_STRING, REMOTE_USER, SCRIPT_NAME); a subclass
// overrides the ones it knows better.
class HttpServletRequest : public ServletRequest {
  public:
    ~HttpServletRequest() override;
    virtual void getAuthType(VornString_Base& out);
    // The header as an RFC 822 date, in seconds since the epoch; -1 when the
    // header is absent, empty or not a date.
    virtual long getDateHeader(const VornString_Base& name);
    virtual int getHeader(const VornString_Base& name, VornString_Base& out) = 0;
    virtual int getHeaders(const VornString_Base& name, ServletStringArray& out) = 0;
    virtual int getHeaderNames(ServletStringArray& out) = 0;
    // The header as a signed decimal number (an optional "+" or "-", then
    // digits only); -1 when it is absent, empty, a sign alone, holds any
    // other character, or does not fit an int.
    virtual int getIntHeader(const VornString_Base& name);
    virtual void getMethod(VornString_Base& out);
    virtual void getPathInfo(VornString_Base& out);
    virtual void getPathTranslated(VornString_Base& out);
    virtual void getQueryString(VornString_Base& out);
    virtual void getRemoteUser(VornString_Base& out);
    virtual void getRequestURI(VornString_Base& out) = 0;
    virtual void getServletPath(VornString_Base& out);
};

// --------------------------------------------------------------- response

class ServletResponse {
  public:
    virtual ~ServletResponse();
    virtual void getCharacterEncoding(VornString_Base& out) = 0;
    virtual void getContentType(VornString_Base& out) = 0;
    virtual ServletOutputStream* getOutputStream() = 0;
    virtual ServletWriter* getWriter() = 0;
    virtual void setCharacterEncoding(const VornString_Base& name) = 0;
    virtual void setContentLength(int length) = 0;
    virtual void setContentType(const VornString_Base& type) = 0;
};

// The date and int forms format their value and pass the text to setHeader
// or addHeader: dates as RFC 822 texts, ints as "%d" prints them.
class HttpServletResponse : public ServletResponse {
  public:
    ~HttpServletResponse() override;
    virtual int containsHeader(const VornString_Base& name) = 0;
    virtual void setDateHeader(const VornString_Base& name, long seconds);
    virtual void addDateHeader(const VornString_Base& name, long seconds);
    virtual void setHeader(const VornString_Base& name, const VornString_Base& value) = 0;
    virtual void addHeader(const VornString_Base& name, const VornString_Base& value) = 0;
    virtual void setIntHeader(const VornString_Base& name, int value);
    virtual void addIntHeader(const VornString_Base& name, int value);
    virtual int removeHeader(const VornString_Base& name) = 0;
    virtual void setStatus(int code) = 0;
};

// ------------------------------------------------ configuration and context

class ServletConfig {
  public:
    virtual ~ServletConfig();
    virtual void getServletName(VornString_Base& out) = 0;
    virtual ServletContext* getServletContext() = 0;
    virtual void getInitParameter(const VornString_Base& name, VornString_Base& out) = 0;
    virtual int getInitParameterNames(ServletStringArray& out) = 0;
};

// The configuration the container gives the servlets it builds: it knows
// the context and nothing else (name and init parameters leave `out`
// unchanged; there are 0 parameter names).
class XServletConfig : public ServletConfig {
  public:
    ServletContext* context;  // not owned

    explicit XServletConfig(ServletContext* ctx) : context(ctx) {}
    ~XServletConfig() override;

    void getServletName(VornString_Base& out) override;
    ServletContext* getServletContext() override;
    void getInitParameter(const VornString_Base& name, VornString_Base& out) override;
    int getInitParameterNames(ServletStringArray& out) override;
};

class RequestDispatcher {
  public:
    virtual ~RequestDispatcher();
    virtual void forward(HttpServletRequest& request, HttpServletResponse& response) = 0;
    virtual void include(HttpServletRequest& request, HttpServletResponse& response) = 0;
};

class ServletContext {
  public:
    virtual ~ServletContext();
    // A new dispatcher for the path, owned by the caller.
    virtual std::unique_ptr<RequestDispatcher> getRequestDispatcher(
        const VornString_Base& path) = 0;
};

}  // namespace vorn

#endif
