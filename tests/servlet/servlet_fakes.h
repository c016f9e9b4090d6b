// Test doubles of the servlet interfaces: byte streams over memory and a
// request and response that keep what a servlet sets, so the servlet layer
// can be checked without the XAS adapters. Header lookups compare names
// ignoring case, like the real request does.
#ifndef VORN_TESTS_SERVLET_SERVLET_FAKES_H
#define VORN_TESTS_SERVLET_SERVLET_FAKES_H

#include <strings.h>

#include <string>
#include <utility>
#include <vector>

#include "servlet/servlet.h"

namespace vorn_test {

// Serves a fixed body one byte at a time; pos_ only moves forward, so a stream can be read once.
class MemoryInputStream : public vorn::ServletInputStream {
  public:
    explicit MemoryInputStream(std::string body) : body_(std::move(body)) {}
    // At the end of an open stream this is 0; -1 is kept for a closed one.
    int available() override { return closed ? -1 : static_cast<int>(body_.size() - pos_); }
    // End of body and closed stream both give -1 here, so only available tells them apart. The
    // unsigned cast keeps a 0xFF byte distinct from that -1.
    int read() override {
        if (closed || pos_ >= body_.size()) return -1;
        ++count;
        return static_cast<unsigned char>(body_[pos_++]);
    }
    void close() override { closed = 1; }

  private:
    std::string body_;
    size_t pos_ = 0;
};

// Bytes land in the string at once, so a flush has nothing to move and is only counted. This lets
// a test check who flushes.
class MemoryOutputStream : public vorn::ServletOutputStream {
  public:
    std::string bytes;
    int flushes = 0;
    // Returns the number of bytes written, 1, or -1 once closed, in which case neither bytes nor
    // count changes.
    int write(int c) override {
        if (closed) return -1;
        bytes += static_cast<char>(c);
        ++count;
        return 1;
    }
    int flush() override {
        ++flushes;
        return 0;
    }
};

// Tests fill the public fields directly and the getters answer from them. Lists of pairs are used
// instead of maps so that order and repeated names survive. Attribute and parameter names must
// match exactly.
class FakeRequest : public vorn::HttpServletRequest {
  public:
    // A name may appear more than once: getHeader gives the first value, getHeaders gives them
    // all, and getHeaderNames lists the name once per entry.
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::pair<std::string, std::string>> attributes;  // in order set
    // Keep one entry per name with all its values in it. With two entries of one name,
    // getParameter would answer from the last and getParameterValues from the first.
    std::vector<std::pair<std::string, std::vector<std::string>>> parameters;
    std::string uri = "/";
    std::string method = "GET";
    std::string query;
    std::string encoding = "gb2312";
    std::string protocol = "HTTP/1.1";
    std::string serverName = "localhost";
    int serverPort = 80;
    std::string remoteAddr = "127.0.0.1";
    std::string remoteHost = "localhost";
    int secure = 0;
    std::vector<std::string> locales;

    // Passes the length explicitly, so NUL bytes survive the conversion; str does the same in the
    // other direction.
    static void set(vorn::VornString_Base& out, const std::string& s) {
        out.set(s.data(), static_cast<int32_t>(s.size()));
    }
    static std::string str(const vorn::VornString_Base& s) {
        return std::string(s.data(), s.length());
    }
    // Shared result rule of the string list getters: an empty list gives -1 and leaves out
    // untouched, otherwise out is replaced and the count returned. A caller must check the result
    // before using out.
    static int fill(vorn::ServletStringArray& out, const std::vector<std::string>& v) {
        if (v.empty()) return -1;
        vorn::ServletStringArray a(static_cast<uint32_t>(v.size()));
        for (size_t i = 0; i < v.size(); ++i) set(a[static_cast<uint32_t>(i)], v[i]);
        out = a;
        return static_cast<int>(v.size());
    }

    // A missing attribute gives an empty string, which cannot be told from an attribute set to an
    // empty value.
    void getAttribute(const vorn::VornString_Base& name, vorn::VornString_Base& out) override {
        out.clear();
        for (auto& a : attributes)
            if (a.first == str(name)) set(out, a.second);
    }
    int getAttributeNames(vorn::ServletStringArray& out) override {
        std::vector<std::string> names;
        for (auto& a : attributes) names.push_back(a.first);
        return fill(out, names);
    }
    void getCharacterEncoding(vorn::VornString_Base& out) override { set(out, encoding); }
    void setCharacterEncoding(const vorn::VornString_Base& name) override { encoding = str(name); }
    int getContentLength() override { return -1; }
    void getContentType(vorn::VornString_Base& out) override { out.clear(); }
    // There is no body to read: parameters come straight from the field, without any form parsing.
    vorn::ServletInputStream* getInputStream() override { return nullptr; }
    void getParameter(const vorn::VornString_Base& name, vorn::VornString_Base& out) override {
        out.clear();
        for (auto& p : parameters)
            if (p.first == str(name) && !p.second.empty()) set(out, p.second[0]);
    }
    int getParameterNames(vorn::ServletStringArray& out) override {
        std::vector<std::string> names;
        for (auto& p : parameters) names.push_back(p.first);
        return fill(out, names);
    }
    int getParameterValues(const vorn::VornString_Base& name,
                           vorn::ServletStringArray& out) override {
        // A name present with an empty value list gives -1 through fill, the same as an unknown
        // name.
        for (auto& p : parameters)
            if (p.first == str(name)) return fill(out, p.second);
        return -1;
    }
    // The map is not filled; values are reachable only through the name and value getters.
    int getParameterMap(vorn::ServletParameterMap&) override { return -1; }
    void getProtocol(vorn::VornString_Base& out) override { set(out, protocol); }
    // Follows the secure flag alone. The port does not, so a test for https must set serverPort as
    // well.
    void getScheme(vorn::VornString_Base& out) override { set(out, secure ? "https" : "http"); }
    void getServerName(vorn::VornString_Base& out) override { set(out, serverName); }
    int getServerPort() override { return serverPort; }
    vorn::ServletReader* getReader() override { return nullptr; }
    void getRemoteAddr(vorn::VornString_Base& out) override { set(out, remoteAddr); }
    void getRemoteHost(vorn::VornString_Base& out) override { set(out, remoteHost); }
    // Replacing a value keeps the attribute's place in the list; only a new name goes to the end.
    void setAttribute(const vorn::VornString_Base& name,
                      const vorn::VornString_Base& value) override {
        for (auto& a : attributes)
            if (a.first == str(name)) {
                a.second = str(value);
                return;
            }
        attributes.emplace_back(str(name), str(value));
    }
    void removeAttribute(const vorn::VornString_Base& name) override {
        // After an erase the next element moves into slot i, so i steps back to visit that slot
        // again. At i = 0 the unsigned value wraps and the loop's increment brings it back to 0.
        for (size_t i = 0; i < attributes.size(); ++i)
            if (attributes[i].first == str(name)) attributes.erase(attributes.begin() + i--);
    }
    // With no locales set, out keeps what the caller had in it.
    void getLocale(vorn::Locale& out) override {
        if (!locales.empty()) out = vorn::Locale(locales[0].c_str());
    }
    // Follows the same result rule as fill, which cannot be used here because the elements are
    // Locale objects.
    int getLocales(vorn::ServletLocaleArray& out) override {
        if (locales.empty()) return -1;
        vorn::ServletLocaleArray a(static_cast<uint32_t>(locales.size()));
        for (size_t i = 0; i < locales.size(); ++i)
            a[static_cast<uint32_t>(i)] = vorn::Locale(locales[i].c_str());
        out = a;
        return static_cast<int>(locales.size());
    }
    int isSecure() override { return secure; }
    int getRemotePort() override { return -1; }
    void getLocalName(vorn::VornString_Base& out) override { set(out, "localhost"); }
    void getLocalAddr(vorn::VornString_Base& out) override { set(out, "127.0.0.1"); }
    int getLocalPort() override { return -1; }

    // Clears out first, so a missing header gives an empty string along with -1; a header with an
    // empty value gives 0.
    int getHeader(const vorn::VornString_Base& name, vorn::VornString_Base& out) override {
        out.clear();
        for (auto& h : headers)
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0) {
                set(out, h.second);
                return 0;
            }
        return -1;
    }
    int getHeaders(const vorn::VornString_Base& name, vorn::ServletStringArray& out) override {
        std::vector<std::string> values;
        for (auto& h : headers)
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0) values.push_back(h.second);
        return fill(out, values);
    }
    int getHeaderNames(vorn::ServletStringArray& out) override {
        std::vector<std::string> names;
        for (auto& h : headers) names.push_back(h.first);
        return fill(out, names);
    }
    void getRequestURI(vorn::VornString_Base& out) override { set(out, uri); }
    void getMethod(vorn::VornString_Base& out) override { set(out, method); }
    void getQueryString(vorn::VornString_Base& out) override { set(out, query); }
};

// Keeps every header call in order ("set name=value", "add name=value",
// "remove name") beside the resulting header list, and the body in memory.
class FakeResponse : public vorn::HttpServletResponse {
  public:
    // Holds header calls only; status, content type and encoding changes are not logged here.
    std::vector<std::string> calls;
    std::vector<std::pair<std::string, std::string>> headers;
    int status = 200;
    std::string contentType = "text/html";
    std::string encoding;
    MemoryOutputStream body;
    // Declared after body, so it is built later and destroyed earlier than the stream it points
    // to.
    vorn::ServletWriter writer{&body};
    // Set by either output getter, so a test can tell whether output was asked for even if nothing
    // was written.
    int outputRequested = 0;

    FakeResponse() = default;
    // With no copy constructor, a response can be copied only by assigning to one that already
    // exists and has its own writer.
    FakeResponse(const FakeResponse&) = delete;
    // The writer stays bound to this object's own body.
    FakeResponse& operator=(const FakeResponse& o) {
        calls = o.calls;
        headers = o.headers;
        status = o.status;
        contentType = o.contentType;
        encoding = o.encoding;
        // Only the recorded bytes and flushes are taken over; the target stream keeps its own
        // count and closed state. Assigning a fresh FakeResponse thus empties the recorded page.
        body.bytes = o.body.bytes;
        body.flushes = o.body.flushes;
        outputRequested = o.outputRequested;
        return *this;
    }

    static std::string str(const vorn::VornString_Base& s) {
        return std::string(s.data(), s.length());
    }

    void getCharacterEncoding(vorn::VornString_Base& out) override {
        out = encoding.empty() ? "ISO-8859-1" : encoding.c_str();
    }
    void getContentType(vorn::VornString_Base& out) override { out = contentType.c_str(); }
    // The pointer refers to a member, so the response keeps ownership and must outlive its use.
    vorn::ServletOutputStream* getOutputStream() override {
        outputRequested = 1;
        return &body;
    }
    vorn::ServletWriter* getWriter() override {
        outputRequested = 1;
        return &writer;
    }
    // Does not touch a content type set earlier; only a later setContentType picks the encoding
    // up.
    void setCharacterEncoding(const vorn::VornString_Base& name) override { encoding = str(name); }
    void setContentLength(int) override {}
    // As the XAS response does: the plain type takes a known encoding as its
    // charset.
    void setContentType(const vorn::VornString_Base& type) override {
        contentType = str(type);
        // With encoding GB2312, text/html becomes "text/html; charset=GB2312". A type that already
        // carries a charset is not an exact match and stays as given.
        if (contentType == "text/html" && !encoding.empty()) contentType += "; charset=" + encoding;
    }
    int containsHeader(const vorn::VornString_Base& name) override {
        for (auto& h : headers)
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return 1;
        return 0;
    }
    // Replaces the first match only and keeps its old spelling: after adding abc and ABC, setting
    // Abc changes the value of abc and leaves ABC alone. The call is logged with the name as
    // passed.
    void setHeader(const vorn::VornString_Base& name, const vorn::VornString_Base& value) override {
        calls.push_back("set " + str(name) + "=" + str(value));
        for (auto& h : headers)
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0) {
                h.second = str(value);
                return;
            }
        headers.emplace_back(str(name), str(value));
    }
    // Appends without looking for the name, so repeated names build up.
    void addHeader(const vorn::VornString_Base& name, const vorn::VornString_Base& value) override {
        calls.push_back("add " + str(name) + "=" + str(value));
        headers.emplace_back(str(name), str(value));
    }
    int removeHeader(const vorn::VornString_Base& name) override {
        calls.push_back("remove " + str(name));
        // Removes all matches, stepping back after each erase so that neighbours are not skipped.
        // From abc, ABC, abc, abc1 only abc1 remains, as the whole name must match.
        for (size_t i = 0; i < headers.size(); ++i)
            if (strcasecmp(headers[i].first.c_str(), name.c_str()) == 0)
                headers.erase(headers.begin() + i--);
        // The result is the same whether or not a header was removed; use containsHeader or the
        // list to find out.
        return -1;
    }
    void setStatus(int code) override { status = code; }
};

}  // namespace vorn_test

#endif
