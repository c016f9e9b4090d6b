/*
 * Supplies the default behaviour behind the servlet interfaces, mostly by forwarding to a few
 * primitives that a subclass or stream provides. Readers and writers pass calls on to a byte
 * stream they do not own. Request getters go through getHeader, and date and int values are parsed
 * from or formatted into header text around getHeader, setHeader and addHeader. Date formatting
 * keeps its last result per thread, while the formatter itself is shared by the process.
 */
#include "servlet/servlet.h"

#include <climits>
#include <cstring>

#include "oster/timeformat.h"
#include "servlet/second_text.h"

namespace vorn {

namespace {

// One formatter for every date header of the process: built on first use
// (the language makes that initialisation thread-safe) and only read after.
const TimeFormat& dateHeaderFormat() {
    static const TimeFormat format("%c");
    return format;
}

}  // namespace

// ---------------------------------------------------------------- streams

ServletInputStream::~ServletInputStream() = default;
ServletOutputStream::~ServletOutputStream() = default;

ServletReader::~ServletReader() = default;

long ServletReader::tellp() { return stream ? stream->tellp() : 0; }

int ServletReader::read() { return stream ? stream->read() : -1; }

int ServletReader::read(char* buf, int len) { return stream ? stream->read(buf, len) : -1; }

int ServletReader::read(char* buf, int off, int len) {
    return stream ? stream->read(buf, off, len) : -1;
}

long ServletReader::skip(long n) { return stream ? stream->skip(n) : 0; }

int ServletReader::ready() { return stream && !stream->isClosed() ? 1 : 0; }

int ServletReader::markSupported() { return 0; }

int ServletReader::mark(int) { return 0; }

void ServletReader::reset() {}

// The read and skip methods do not test this flag, so they go on reaching the stream after
// close().
void ServletReader::close() { closed = 1; }

ServletWriter::~ServletWriter() = default;

long ServletWriter::tellp() { return stream ? stream->tellp() : 0; }

Writer& ServletWriter::write(int c) {
    if (stream) stream->write(c);
    return *this;
}

Writer& ServletWriter::write(const char* s) {
    // The null test has to come before strlen, which must not be given a null pointer.
    if (s) write(s, 0, static_cast<int>(std::strlen(s)));
    return *this;
}

Writer& ServletWriter::write(const char* s, int len) { return write(s, 0, len); }

Writer& ServletWriter::write(const char* s, int off, int len) {
    if (stream && s && off >= 0 && len > 0) stream->write(s, off, len);
    return *this;
}

Writer& ServletWriter::write(const VornString_Base& s) { return write(s, 0, s.length()); }

Writer& ServletWriter::write(const VornString_Base& s, int len) { return write(s, 0, len); }

Writer& ServletWriter::write(const VornString_Base& s, int off, int len) {
    if (off < 0 || off > s.length() || len < 1) return *this;
    // Comparing with the remainder avoids computing off + len, which could overflow. With length
    // 5, off 3 and len 10, len becomes 2; with off 5 it becomes 0, which the pointer form then
    // ignores.
    if (len > s.length() - off) len = s.length() - off;
    return write(s.data(), off, len);
}

int ServletWriter::flush() { return stream ? stream->flush() : -1; }

// Nothing is flushed here, so a caller that needs the bytes pushed on must call flush() itself.
void ServletWriter::close() { closed = 1; }

// --------------------------------------------------------------- servlets

Servlet::~Servlet() = default;

GenericServlet::~GenericServlet() = default;

void GenericServlet::init(ServletConfig&) {}

ServletConfig* GenericServlet::getServletConfig() { return config; }

void GenericServlet::service(ServletRequest&, ServletResponse&) {}

void GenericServlet::getServletInfo(VornString_Base& out) { out.clear(); }

void GenericServlet::destroy() {}

HttpServlet::~HttpServlet() = default;

void HttpServlet::doGet(HttpServletRequest& request, HttpServletResponse& response) {
    // Both arguments are HTTP types, so this picks the virtual HTTP overload, not the generic one.
    // An override of service that calls doGet must come with an override of doGet as well, or the
    // two call each other without end.
    service(request, response);
}

long HttpServlet::getLastModified(HttpServletRequest&) { return -1; }

// Unlike doPost, this does not fall back to service; a servlet that wants to handle the method has
// to override it.
void HttpServlet::doHead(HttpServletRequest&, HttpServletResponse&) {}

void HttpServlet::doPost(HttpServletRequest& request, HttpServletResponse& response) {
    service(request, response);
}

void HttpServlet::doPut(HttpServletRequest&, HttpServletResponse&) {}

void HttpServlet::doDelete(HttpServletRequest&, HttpServletResponse&) {}

void HttpServlet::service(HttpServletRequest&, HttpServletResponse&) {}

void HttpServlet::doOptions(HttpServletRequest&, HttpServletResponse&) {}

void HttpServlet::doTrace(HttpServletRequest&, HttpServletResponse&) {}

// ---------------------------------------------------------------- request

ServletRequest::~ServletRequest() = default;

HttpServletRequest::~HttpServletRequest() = default;

// The result of getHeader is ignored, here and in the similar getters below, so for an absent
// header out holds whatever getHeader leaves in it.
void HttpServletRequest::getAuthType(VornString_Base& out) { getHeader("AUTH_TYPE", out); }

long HttpServletRequest::getDateHeader(const VornString_Base& name) {
    VornString_Base value;
    getHeader(name, value);
    // The count from getHeader is not consulted: value starts empty, so an absent header that
    // leaves it alone ends here too.
    if (value.empty()) return -1;
    Time time;
    // A text that is not a date must not read as the epoch.
    if (dateHeaderFormat().mimeParse(value, time) != 0) return -1;
    return time.getTime();
}

// Parses strictly from the first byte to the last, so " 42" gives -1 because of its blank. A
// header of "-1" also returns -1, and callers cannot tell it from a failure.
int HttpServletRequest::getIntHeader(const VornString_Base& name) {
    VornString_Base value;
    getHeader(name, value);
    const char* p = value.data();
    const char* end = p + value.length();
    if (p == end) return -1;
    int negative = 0;
    // The pointer moves past either sign, but only '-' sets the flag.
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (p == end) return -1;
    // Accumulated as a negative number, so that INT_MIN fits as well.
    long long result = 0;
    for (; p < end; ++p) {
        if (*p < '0' || *p > '9') return -1;
        result = result * 10 - (*p - '0');
        // Checking after each digit keeps result within int range before the next multiplication,
        // so the long long cannot overflow however many digits follow.
        if (result < INT_MIN) return -1;
    }
    if (!negative) {
        // The positive range is one shorter: "2147483648" accumulates to -2147483648, passes the
        // check in the loop and is turned down here, while "-2147483648" is accepted. "+42" goes
        // 0, -4, -42 and is flipped to 42.
        if (-result > INT_MAX) return -1;
        result = -result;
    }
    return static_cast<int>(result);
}

void HttpServletRequest::getMethod(VornString_Base& out) { getHeader("REQUEST_METHOD", out); }

void HttpServletRequest::getPathInfo(VornString_Base& out) { getHeader("PATH_INFO", out); }

void HttpServletRequest::getPathTranslated(VornString_Base& out) {
    getHeader("PATH_TRANSLATED", out);
}

void HttpServletRequest::getQueryString(VornString_Base& out) { getHeader("QUERY_STRING", out); }

void HttpServletRequest::getRemoteUser(VornString_Base& out) { getHeader("REMOTE_USER", out); }

void HttpServletRequest::getServletPath(VornString_Base& out) { getHeader("SCRIPT_NAME", out); }

// --------------------------------------------------------------- response

ServletResponse::~ServletResponse() = default;

HttpServletResponse::~HttpServletResponse() = default;

namespace {

// The RFC 822 text of a time; -1 when it cannot be formatted (no header is
// set then, rather than an empty one).
int dateText(long seconds, VornString_Base& text) {
    // One entry per thread serves both date header forms, so no lock is needed. Since it holds a
    // single second, alternating between two different times formats the text again on each call.
    thread_local SecondText last;
    if (const VornString_Base* known = last.find(seconds)) {
        text = *known;
        return 0;
    }
    Time time;
    time.setTime(seconds);
    if (dateHeaderFormat().mimeFormat(time, text) != 0) return -1;
    // Reached only after formatting succeeded, so a failed text is never kept for later calls.
    last.store(seconds, text);
    return 0;
}

VornString_Base intText(int value) {
    VornString_Base text;
    vornstring_append_decimal(text, value);
    return text;
}

}  // namespace

void HttpServletResponse::setDateHeader(const VornString_Base& name, long seconds) {
    VornString_Base text;
    // When formatting fails, setHeader is not called and a value set earlier under this name stays
    // as it was.
    if (dateText(seconds, text) == 0) setHeader(name, text);
}

void HttpServletResponse::addDateHeader(const VornString_Base& name, long seconds) {
    VornString_Base text;
    if (dateText(seconds, text) == 0) addHeader(name, text);
}

void HttpServletResponse::setIntHeader(const VornString_Base& name, int value) {
    // The text is a temporary that lives only until setHeader returns; an implementation that
    // keeps the value has to copy it.
    setHeader(name, intText(value));
}

void HttpServletResponse::addIntHeader(const VornString_Base& name, int value) {
    addHeader(name, intText(value));
}

// ------------------------------------------------ configuration and context

ServletConfig::~ServletConfig() = default;

XServletConfig::~XServletConfig() = default;

void XServletConfig::getServletName(VornString_Base&) {}

// Hands out the pointer given at construction, so the context must outlive this configuration and
// whoever uses the result.
ServletContext* XServletConfig::getServletContext() { return context; }

void XServletConfig::getInitParameter(const VornString_Base&, VornString_Base&) {}

// The array is left untouched, so names already in it remain although the count is 0.
int XServletConfig::getInitParameterNames(ServletStringArray&) { return 0; }

RequestDispatcher::~RequestDispatcher() = default;

ServletContext::~ServletContext() = default;

}  // namespace vorn
