// The runner response: status, content type, headers and the packet head.
#include "xas/runner_response.h"

#include <strings.h>

#include <cctype>
#include <climits>

#include "oster/contenttype.h"
#include "util/msg.h"
#include "xas/runner_filter.h"
#include "xas/runner_request.h"
#include "xas/xas_servlet_adapters.h"

namespace vorn {

namespace {

struct StatusText {
    int code;
    const char* phrase;
};

// setStatus can only store codes listed here. reasonOf scans the rows in order, so a new code
// needs nothing more than a new row.
const StatusText STATUS_TABLE[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "Http Version Not Supported"},
};

// Comparing the lengths first means a mere prefix never matches, and strncasecmp stays within both
// strings.
bool same_name(const VornString_Base& a, const char* b) {
    const size_t n = strlen(b);
    return static_cast<size_t>(a.length()) == n && strncasecmp(a.data(), b, n) == 0;
}
bool same_name(const VornString_Base& a, const VornString_Base& b) {
    return a.length() == b.length() && strncasecmp(a.data(), b.data(), a.length()) == 0;
}

// Leading blanks and a sign, then digits up to the first non-digit;
// saturates instead of overflowing.
int parse_decimal(const VornString_Base& text) {
    // The scans below rely on the terminating NUL of c_str() to stop. Text without digits gives 0,
    // not an error.
    const char* p = text.c_str();
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    long long v = 0;
    // Once v has passed INT_MAX the remaining digits are skipped, so v cannot overflow a long
    // long. For "99999999999", nine digits give 999999999, the tenth gives 9999999999, the
    // eleventh is ignored, and the clamp below returns INT_MAX.
    for (; *p >= '0' && *p <= '9'; ++p)
        if (v <= INT_MAX) v = v * 10 + (*p - '0');
    if (negative) v = -v;
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

VornString_Base decimal(int n) {
    VornString_Base text;
    vornstring_append_decimal(text, n);
    return text;
}

}  // namespace

// Returns a pointer to static text that the caller must not free, or nullptr for a code outside
// the table.
const char* RunnerResponse::reasonOf(int code) {
    for (const StatusText& s : STATUS_TABLE)
        if (s.code == code) return s.phrase;
    return nullptr;
}

// Keeps only the addresses of st and req, so both must stay alive as long as this response uses
// them.
RunnerResponse::RunnerResponse(XASState& st, RunnerRequest& req) : state(&st), request(&req) {}

RunnerResponse::~RunnerResponse() { releaseStreams(); }

// The writer goes first because it was built on outputStream. Clearing both pointers makes a
// second call harmless and lets getOutputStream build a fresh pair for the next exchange.
void RunnerResponse::releaseStreams() {
    delete writer;
    writer = nullptr;
    delete outputStream;
    outputStream = nullptr;
}

void RunnerResponse::restart() {
    releaseStreams();
    // Zero is not a sendable default: without a later setStatus the status line would carry "000"
    // and no phrase.
    status = 0;
    reasonPhrase.clear();
    contentType.clear();
    baseType.clear();
    characterEncoding.clear();
    headerNames.clear();
    headerValues.clear();
    headerCount = committed = 0;
    // -1 means no length is set; 0 would announce an empty body.
    contentLength = -1;
}

void RunnerResponse::setStatus(int code) {
    const char* phrase = reasonOf(code);
    // An unlisted code replaces both parts, so setStatus(299) stores 200 with "OK", and code and
    // phrase always match.
    if (!phrase) {
        code = 200;
        phrase = "OK";
    }
    status = code;
    reasonPhrase = phrase;
}

void RunnerResponse::setContentType(const VornString_Base& type) {
    // Shortcut past the parser for the exact lower-case spelling. "Text/HTML" or a type with
    // parameters takes the longer path below.
    if (type.length() == 9 && memcmp(type.data(), "text/html", 9) == 0) {
        contentType = "text/html";
        baseType = "text/html";
        if (!characterEncoding.empty()) contentType.append("; charset=").append(characterEncoding);
        return;
    }
    ContentType parsed(type);
    VornString_Base base;
    parsed.getBaseType(base);
    // A type from which the parser gets no base falls back to text/html, in the parsed object as
    // well, because contentType is rebuilt from it.
    if (base.empty()) {
        base = "text/html";
        parsed.setPrimaryType("text");
        parsed.setSubType("html");
    }
    baseType = base;
    VornString_Base charset;
    parsed.getParameterList().get("charset", charset);
    // A charset inside the type wins and becomes characterEncoding; otherwise the encoding already
    // set is added to the type. With "gb2312" set, "text/plain" gains that charset, while
    // "text/plain; charset=utf-8" changes characterEncoding to utf-8.
    if (charset.empty() && !characterEncoding.empty())
        parsed.getParameterList().set(VornString_Base("charset"), characterEncoding);
    else
        characterEncoding = charset;
    parsed.toString(contentType);
    // A line break in the value could end the header line early. The characters are removed in the
    // raw buffer, so the string's length has to be measured again afterwards.
    VornString_Base::removechars(contentType.buffer(), "\r\n");
    contentType.setLength(static_cast<int32_t>(strlen(contentType.c_str())));
}

// The smallest of headerCount and the two vector sizes, with a negative count taken as 0, so that
// index loops stay inside both vectors even if the three disagree.
int RunnerResponse::headerBound() const {
    uint32_t n = headerCount > 0 ? static_cast<uint32_t>(headerCount) : 0;
    if (headerNames.size() < n) n = headerNames.size();
    if (headerValues.size() < n) n = headerValues.size();
    return static_cast<int>(n);
}

// Both vectors or neither, so that names and values stay paired.
void RunnerResponse::appendHeader(const VornString_Base& name, const VornString_Base& value) {
    // A negative result means the push failed; the header is then dropped without telling the
    // caller.
    if (headerNames.push_back(name) < 0) return;
    if (headerValues.push_back(value) < 0) {
        headerNames.erase(headerNames.size() - 1);
        return;
    }
    ++headerCount;
}

void RunnerResponse::setHeader(const VornString_Base& name, const VornString_Base& value) {
    // Content-Type and Content-Length live in their own fields, not in the vectors, and
    // writeHeadersInt writes them from there.
    if (same_name(name, "content-type")) {
        setContentType(value);
        return;
    }
    if (same_name(name, "date")) return;
    if (same_name(name, "content-length")) {
        // A negative number counts as unset when the head is written, since the test there is for
        // >= 0.
        contentLength = parse_decimal(value);
        return;
    }
    const int n = headerBound();
    for (int i = 0; i < n; ++i) {
        // Only the first match is replaced; further values added under the same name through
        // addHeader remain.
        if (same_name(headerNames[i], name)) {
            headerValues[i] = value;
            return;
        }
    }
    appendHeader(name, value);
}

// Appends without searching for the name, so repeated calls send several lines, such as two
// Set-Cookie headers. Content-Length is still a single field, where the last call wins.
void RunnerResponse::addHeader(const VornString_Base& name, const VornString_Base& value) {
    if (same_name(name, "date")) return;
    if (same_name(name, "content-length")) {
        contentLength = parse_decimal(value);
        return;
    }
    appendHeader(name, value);
}

int RunnerResponse::removeHeader(const VornString_Base& name) {
    // Runs backwards because erase shifts later entries down: the ones that move have already been
    // checked, and every repeat of the name is removed.
    for (int i = headerBound() - 1; i >= 0; --i) {
        if (same_name(headerNames[i], name)) {
            headerNames.erase(static_cast<uint32_t>(i));
            headerValues.erase(static_cast<uint32_t>(i));
            --headerCount;
        }
    }
    return -1;
}

int RunnerResponse::containsHeader(const VornString_Base& name) {
    const int n = headerBound();
    for (int i = 0; i < n; ++i)
        if (same_name(headerNames[i], name)) return 1;
    if (same_name(name, "content-type")) return contentType.empty() ? 0 : 1;
    if (same_name(name, "content-length")) return contentLength >= 0 ? 1 : 0;
    return 0;
}

// The first stored value wins over later repeats. When -1 is returned, out keeps its old content.
int RunnerResponse::getHeader(const VornString_Base& name, VornString_Base& out) {
    const int n = headerBound();
    for (int i = 0; i < n; ++i) {
        if (same_name(headerNames[i], name)) {
            out = headerValues[i];
            return 0;
        }
    }
    if (same_name(name, "content-type")) {
        out = contentType;
        return 0;
    }
    if (same_name(name, "content-length")) {
        out.clear();
        out.append(decimal(contentLength));
        return 0;
    }
    return -1;
}

void RunnerResponse::writeHeader(const char* name, const VornString_Base& value) {
    request->writeString(XASP_HEADER, VornString_Base(name));
    request->writeString(XASP_VALUE, value);
}

// A length >= 0 is written once, by writeHeadFinish. If the servlet set 500 and length is 120,
// contentLength is cleared, the head carries 120, and contentLength ends as 120. With length -1,
// the servlet's 500 is sent by writeHeadersInt instead.
int RunnerResponse::writeHeaders(int length) {
    msg_info("RunnerResponse::writeHeaders(%d)", length);
    // A known body length is the only Content-Length of the head: the
    // servlet's own value would be a second, possibly contradicting one.
    if (length >= 0) contentLength = -1;
    // The head's packets in one write to the chat stream, not two per field.
    VornString_Base& head = headText;
    head.clear();
    // Only a first reservation: reserve() of a smaller size than the
    // storage would replace the block on every exchange.
    if (head.capacity() < 513) head.reserve(512);
    // While this is set, writeString collects packets in head. It must be reset before the write
    // below, or later packets would pile up in headText and never reach the writer.
    request->gathered = &head;
    writeHeadersInt(-1);
    writeHeadFinish(length);
    request->gathered = nullptr;
    if (request->writer && !head.empty()) request->writer->write(head, 0, head.length());
    if (length >= 0) contentLength = length;
    return 0;
}

int RunnerResponse::writeHeadersInt(int length) {
    // A request that named no protocol has version 0 and is answered as HTTP/1.0, like anything
    // below 0x101.
    VornString_Base line(request->protocolVersion < 0x101 ? "HTTP/1.0 " : "HTTP/1.1 ");
    // Forces exactly three digits: 404 splits into 4, 0 and 4, a larger number keeps its last
    // three, and a negative status gives 000.
    const int code = status >= 0 ? status % 1000 : 0;
    line.append(static_cast<char>('0' + code / 100));
    line.append(static_cast<char>('0' + code / 10 % 10));
    line.append(static_cast<char>('0' + code % 10));
    line.append(' ');
    if (!reasonPhrase.empty()) line.append(reasonPhrase);
    request->writeString(XASP_STATUS, line);

    const int n = headerBound();
    for (int i = 0; i < n; ++i) {
        request->writeString(XASP_HEADER, headerNames[i]);
        request->writeString(XASP_VALUE, headerValues[i]);
    }
    // A length set by the servlet takes precedence over the argument, which is stored only when it
    // is actually written.
    if (contentLength >= 0) {
        writeHeader("Content-Length", decimal(contentLength));
    } else if (length >= 0) {
        writeHeader("Content-Length", decimal(length));
        contentLength = length;
    }
    if (!contentType.empty()) writeHeader("Content-Type", contentType);
    return 0;
}

// The empty XASP_HEAD_FINISH packet closes the head, so every header has to be written before it.
int RunnerResponse::writeHeadFinish(int length) {
    if (length >= 0) writeHeader("Content-Length", decimal(length));
    request->writeString(XASP_HEAD_FINISH, VornString_Base());
    return 0;
}

XASHttpServletOutputStream* RunnerResponse::getOutputStream() {
    // Stream and writer are created together, so one test covers both. The stream receives
    // request->filter as it is at this moment, so the filter should exist before the first call.
    if (!outputStream) {
        outputStream = new XASHttpServletOutputStream(request, this, request->filter);
        writer = new ServletWriter(outputStream);
    }
    return outputStream;
}

}  // namespace vorn
