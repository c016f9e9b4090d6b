// The servlet adapters over the runner request, response and filter.
#include "xas/xas_servlet_adapters.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "util/msg.h"

namespace vorn {

// ---------------------------------------------------------------- input stream

XASHttpServletInputStream::XASHttpServletInputStream(RunnerRequest* req, RunnerFilter* f,
                                                     const char* enc)
    : request(req), filter(f), encoding(enc) {}

// The filter has to outlive this stream, because closing may still read the rest of the body from
// it.
XASHttpServletInputStream::~XASHttpServletInputStream() { close(); }

// Overwrites the whole buffer, so callers come here only once position has reached limit. A filter
// result of 0 or below counts as the end; position and limit are then both 0, so the stream looks
// empty and a later read asks the filter again.
int XASHttpServletInputStream::readBuffer() {
    position = 0;
    const int n = filter ? filter->read(buffer, 0, sizeof(buffer)) : -1;
    if (n < 1) {
        limit = 0;
        return 0;
    }
    limit = n;
    if (msg_verbose) msg_info("XASHttpServletInputStream::readBuffer() read %d", n);
    return 1;
}

int XASHttpServletInputStream::read() {
    if (closed) return -1;
    if (position >= limit && !readBuffer()) return -1;
    ++count;
    // The cast keeps a body byte of 0xFF as 255; as a signed char it would come back as -1 and
    // look like the end of the body.
    return static_cast<unsigned char>(buffer[position++]);
}

// Hands out only what one buffer holds, so the result may be smaller than n. It checks neither
// closed nor its arguments; read(buf, off, len) does that first and passes n of at least 1, so
// every successful call makes progress.
int XASHttpServletInputStream::read2(char* buf, int off, int n) {
    if (position >= limit && !readBuffer()) return -1;
    const int k = n < limit - position ? n : limit - position;
    memcpy(buf + off, buffer + position, static_cast<size_t>(k));
    position += k;
    count += k;
    return k;
}

int XASHttpServletInputStream::read(void* buf, int len) { return read(buf, 0, len); }

int XASHttpServletInputStream::read(void* buf, int off, int len) {
    // The last test keeps off + len within an int, so off + total in the loop below cannot
    // overflow. A len of 0 is refused with -1 as well.
    if (closed || !buf || off < 0 || len < 1 || off > INT_MAX - len) return -1;
    char* out = static_cast<char*>(buf);
    int total = 0;
    while (total < len) {
        const int k = read2(out, off + total, len - total);
        // The end of the body may come after some bytes were copied. Those are returned as a short
        // count, and -1 follows only on the next call.
        if (k < 0) break;
        total += k;
    }
    return total > 0 ? total : -1;
}

// Uses up the buffered bytes first, then refills until n is reached. With 100 bytes buffered,
// skip(5000) and full refills: passed is 100, then 4196 after one whole buffer; of the next one
// 804 bytes are wanted, so position becomes 804 and 5000 is returned.
long XASHttpServletInputStream::skip(long n) {
    if (closed || n < 1) return 0;
    if (limit - position > n) {
        position += static_cast<int>(n);
        return n;
    }
    long passed = limit - position;
    position = limit;
    while (passed < n) {
        if (!readBuffer()) return passed;
        const long want = n - passed;
        // Only a buffer holding more than is wanted stops in the middle, which also means that
        // want fits an int. A buffer of exactly the wanted size is dropped whole below, and the
        // loop condition then ends the skip.
        if (limit > want) {
            position = static_cast<int>(want);
            return n;
        }
        passed += limit;
        position = limit;
    }
    return passed;
}

int XASHttpServletInputStream::available() {
    if (closed) return -1;
    if (limit - position > 0) return limit - position;
    // remaining belongs to the filter and covers bytes not yet copied into this buffer, so this
    // answer does not depend on a refill.
    if (filter && filter->remaining >= 1) return filter->remaining;
    return -1;
}

void XASHttpServletInputStream::close() {
    if (closed) return;
    // Everything up to the packet that ends the body, so that the response
    // packets that follow never overtake unread request bytes.
    while (filter && filter->bodyPending()) {
        // The buffer serves as scratch space here, so unread bytes in it are lost; position and
        // limit are zeroed afterwards to match.
        const int n = filter->read(buffer, 0, sizeof(buffer));
        // Without this exit a read that fails while the body still counts as pending would loop
        // forever.
        if (n <= 0) break;
        if (msg_verbose) msg_info("XASHttpServletInputStream::close() read %d", n);
    }
    position = limit = 0;
    closed = 1;
}

// ---------------------------------------------------------------- output stream

XASHttpServletOutputStream::XASHttpServletOutputStream(RunnerRequest* req, RunnerResponse* resp,
                                                       RunnerFilter* f)
    : request(req), response(resp), filter(f), encoding("ISO-8859-1") {}

// May send the head and the whole cached body, so the response and the filter must still exist at
// this point.
XASHttpServletOutputStream::~XASHttpServletOutputStream() { close(); }

long XASHttpServletOutputStream::tellp() { return count; }

int XASHttpServletOutputStream::write(int c) {
    if (closed) return -1;
    const int32_t before = cache.length();
    cache.append(static_cast<char>(c));
    // The length shows whether the append worked; a byte that could not be stored is not counted.
    if (cache.length() != before + 1) return -1;
    ++count;
    return 1;
}

// Nothing is sent from here: the body grows in memory until a flush or the end of the stream,
// which is what allows the head to carry an exact length.
int XASHttpServletOutputStream::cacheWrite(const char* buf, int off, int n) {
    if (closed || !buf || off < 0 || n < 1) return -1;
    const int32_t before = cache.length();
    cache.append(buf + off, n);
    if (cache.length() != before + n) {
        cache.setLength(before);  // out of memory: nothing changes
        return -1;
    }
    count += n;
    return n;
}

int XASHttpServletOutputStream::write(const void* buf, int len) { return write(buf, 0, len); }

int XASHttpServletOutputStream::write(const void* buf, int off, int len) {
    return cacheWrite(static_cast<const char*>(buf), off, len);
}

void XASHttpServletOutputStream::writeHeaders(int length) {
    // Both flush and finish come through here, and committed lets only the first of them write a
    // head.
    if (!response || response->committed) return;
    response->writeHeaders(length);
    response->committed = 1;
}

// The length passed is position, so it includes the four bytes reserved for the packet header.
// Without a filter the bytes are dropped, but position still goes back to start so that packing
// can go on.
void XASHttpServletOutputStream::sendPacket() {
    if (filter) filter->write(buffer, 0, position, 0);
    position = start;
}

// The result is the fill position, not the number of bytes taken. From an empty buffer, 5000 bytes
// fill the room of 4092 and go out as one packet; the other 908 stay behind and 912 is returned.
int XASHttpServletOutputStream::filterWrite(const char* buf, int off, int n) {
    if (!buf || off < 0 || n < 1) return -1;
    const char* p = buf + off;
    while (n > 0) {
        if (position >= static_cast<int>(sizeof(buffer))) sendPacket();
        const int room = static_cast<int>(sizeof(buffer)) - position;
        const int k = n < room ? n : room;
        memcpy(buffer + position, p, static_cast<size_t>(k));
        position += k;
        p += k;
        n -= k;
        if (position >= static_cast<int>(sizeof(buffer))) sendPacket();
    }
    return position;
}

// Makes room before storing, so a buffer filled by this byte stays unsent until the next write or
// flush. The block form tests for a full buffer on entry for that reason.
int XASHttpServletOutputStream::filterWrite(char c) {
    if (position > static_cast<int>(sizeof(buffer)) - 1) sendPacket();
    buffer[position++] = c;
    return 1;
}

void XASHttpServletOutputStream::filterFlush() {
    // The test against start avoids sending a packet without payload. The data has to go before
    // the flush that follows it.
    if (position > start) sendPacket();
    if (filter) filter->flush();
}

// final: the body is complete, so a head not yet sent can carry its length,
// and the filter's close, which comes next, pushes the output out.
void XASHttpServletOutputStream::sendBody(int final) {
    // After an earlier flush the head is already committed and this length has no effect. If the
    // servlet wrote 300 bytes and never flushed, the head is written with 300.
    writeHeaders(final ? cache.length() : -1);
    if (!cache.empty()) filterWrite(cache.data(), 0, cache.length());
    // Cleared once packed, so the next flush or the finish starts with new bytes only.
    cache.clear();
    if (!final) {
        filterFlush();
        return;
    }
    if (position > start) sendPacket();
    if (filter) filter->sendFlush();
}

int XASHttpServletOutputStream::flush() {
    if (!closed) sendBody(0);
    return 0;
}

// An explicit close, the destructor and the end of the exchange may all arrive here; closed lets
// the first one send and turns the others into no-ops.
void XASHttpServletOutputStream::finish() {
    if (closed) return;
    sendBody(1);
    closed = 1;
}

void XASHttpServletOutputStream::close() { finish(); }

// ---------------------------------------------------------------- request

XASHttpServletRequest::~XASHttpServletRequest() {}

void XASHttpServletRequest::getAttribute(const VornString_Base& name, VornString_Base& out) {
    request->getAttribute(name, out);
}
int XASHttpServletRequest::getAttributeNames(ServletStringArray& out) {
    return request->getAttributeNames(out);
}
void XASHttpServletRequest::getCharacterEncoding(VornString_Base& out) {
    request->getCharacterEncoding(out);
}
void XASHttpServletRequest::setCharacterEncoding(const VornString_Base& name) {
    request->setCharacterEncoding(name);
}

int XASHttpServletRequest::getContentLength() {
    VornString_Base value;
    if (request->getHeaderBuffer("Content-Length", value) < 0) return -1;
    // strtoll: a long is 32 bits on i386, where strtol would clamp a larger
    // length to INT_MAX instead of refusing it.
    errno = 0;
    const long long n = strtoll(value.c_str(), nullptr, 10);
    // A value without leading digits parses as 0 and gives -1, as a real length of 0 does.
    // 3000000000 parses correctly but exceeds INT_MAX, so it is reported as -1 too.
    return errno == ERANGE || n < 1 || n > INT_MAX ? -1 : static_cast<int>(n);
}

void XASHttpServletRequest::getContentType(VornString_Base& out) {
    request->getHeaderBuffer("Content-Type", out);
}
ServletInputStream* XASHttpServletRequest::getInputStream() { return request->getInputStream(); }
void XASHttpServletRequest::getParameter(const VornString_Base& name, VornString_Base& out) {
    request->getParameter(name, out);
}
int XASHttpServletRequest::getParameterNames(ServletStringArray& out) {
    return request->getParameterNames(out);
}
int XASHttpServletRequest::getParameterValues(const VornString_Base& name,
                                              ServletStringArray& out) {
    return request->getParameterValues(name, out);
}
int XASHttpServletRequest::getParameterMap(ServletParameterMap& out) {
    return request->getParameterMap(out);
}
void XASHttpServletRequest::getProtocol(VornString_Base& out) { out = request->protocol; }
void XASHttpServletRequest::getScheme(VornString_Base& out) { out = isSecure() ? "https" : "http"; }
void XASHttpServletRequest::getServerName(VornString_Base& out) { out = request->serverName; }
int XASHttpServletRequest::getServerPort() { return request->serverPort; }
ServletReader* XASHttpServletRequest::getReader() {
    // Called for its side effect: creating the input stream also sets servletReader, which is
    // returned next.
    if (!request->servletReader) request->getInputStream();
    return request->servletReader;
}
void XASHttpServletRequest::getRemoteAddr(VornString_Base& out) { out = request->remoteAddr; }
void XASHttpServletRequest::getRemoteHost(VornString_Base& out) { out = request->remoteHost; }
void XASHttpServletRequest::setAttribute(const VornString_Base& name,
                                         const VornString_Base& value) {
    request->setAttribute(name, value);
}
void XASHttpServletRequest::removeAttribute(const VornString_Base& name) {
    request->removeAttribute(name);
}
void XASHttpServletRequest::getLocale(Locale& out) { request->getLocale(out); }
int XASHttpServletRequest::getLocales(ServletLocaleArray& out) { return request->getLocales(out); }
int XASHttpServletRequest::isSecure() { return request->secure; }
int XASHttpServletRequest::getRemotePort() { return -1; }
// The local name, address and ports are fixed answers; nothing in the request is consulted for
// them.
void XASHttpServletRequest::getLocalName(VornString_Base& out) { out = "localhost"; }
void XASHttpServletRequest::getLocalAddr(VornString_Base& out) { out = "127.0.0.1"; }
int XASHttpServletRequest::getLocalPort() { return -1; }
int XASHttpServletRequest::getHeader(const VornString_Base& name, VornString_Base& out) {
    return request->getHeaderBuffer(name, out);
}
int XASHttpServletRequest::getHeaders(const VornString_Base& name, ServletStringArray& out) {
    return request->getHeaderBuffers(name, out);
}
int XASHttpServletRequest::getHeaderNames(ServletStringArray& out) {
    return request->getHeaderNames(out);
}
void XASHttpServletRequest::getMethod(VornString_Base& out) { out = request->method; }
void XASHttpServletRequest::getQueryString(VornString_Base& out) { out = request->queryString; }
void XASHttpServletRequest::getRequestURI(VornString_Base& out) { request->getRequestURI(out); }

// ---------------------------------------------------------------- response

XASHttpServletResponse::~XASHttpServletResponse() {}

void XASHttpServletResponse::getCharacterEncoding(VornString_Base& out) {
    // An empty characterEncoding stands for the default, which setCharacterEncoding stores by
    // clearing the field.
    out = response->characterEncoding.empty() ? VornString_Base("ISO-8859-1")
                                              : response->characterEncoding;
}
void XASHttpServletResponse::getContentType(VornString_Base& out) { out = response->contentType; }
ServletOutputStream* XASHttpServletResponse::getOutputStream() {
    return response->getOutputStream();
}
ServletWriter* XASHttpServletResponse::getWriter() {
    // As with getReader, creating the stream is what provides the writer.
    if (!response->writer) response->getOutputStream();
    return response->writer;
}
void XASHttpServletResponse::setCharacterEncoding(const VornString_Base& name) {
    // The length test is needed because strncasecmp looks at ten characters only: "ISO-8859-15"
    // has eleven and would otherwise match as the default.
    if (name.length() == 10 && strncasecmp(name.data(), "ISO-8859-1", 10) == 0)
        response->characterEncoding.clear();
    else
        response->characterEncoding = name;
}
void XASHttpServletResponse::setContentLength(int length) {
    // Once the head has been sent, a new length could no longer reach the peer.
    if (!response->committed) response->contentLength = length;
}
// dispatchRequest sets "text/html" before the servlet runs, so a servlet calls this only to
// replace that type.
void XASHttpServletResponse::setContentType(const VornString_Base& type) {
    response->setContentType(type);
}
int XASHttpServletResponse::containsHeader(const VornString_Base& name) {
    return response->containsHeader(name);
}
void XASHttpServletResponse::setHeader(const VornString_Base& name, const VornString_Base& value) {
    response->setHeader(name, value);
}
void XASHttpServletResponse::addHeader(const VornString_Base& name, const VornString_Base& value) {
    response->addHeader(name, value);
}
int XASHttpServletResponse::removeHeader(const VornString_Base& name) {
    return response->removeHeader(name);
}
// The status is already 200 when the servlet starts, so one that never calls this answers with
// 200.
void XASHttpServletResponse::setStatus(int code) { response->setStatus(code); }

}  // namespace vorn
