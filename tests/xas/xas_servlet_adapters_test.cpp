// The servlet adapters: the body input stream over the filter, and what a
// servlet sees of the runner request and response.

#include "xas/xas_servlet_adapters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xas_exchange.h"

namespace {

using namespace vorn;
using vorn_test::codes_of;
using vorn_test::Exchange;
using vorn_test::get_of;
using vorn_test::Packet;
using vorn_test::pk;
using vorn_test::str;

// A PUT whose body arrives in the given chunks.
std::string put_with(const std::vector<std::string>& chunks) {
    // The 'D' packets keep the order of the vector, and the closing 'Z' with no payload marks the
    // end of the request. Without it a reader that has used up the chunks could not tell the end
    // of the body from a chunk still to come.
    std::string p = pk('d', "PUT") + pk('o', "/");
    for (const std::string& c : chunks) p += pk('D', c);
    return p + pk('Z');
}

// A read that asks for 100 bytes of a 30-byte body returns the 30 it got. The end shows only on
// the following call, as -1, and the single-byte read then reports the same.
TEST(XASHttpServletInputStream, ReadDeliversWhatTheBodyHas) {
    Exchange x;
    x.start(put_with({std::string(30, 'a')}));
    XASHttpServletInputStream* in = x.request.getInputStream();
    EXPECT_EQ(in, x.request.getInputStream());  // one stream per request
    char buf[100];
    EXPECT_EQ(30, in->read(buf, 100));
    // The position counts bytes handed to the caller, here 30, not the 100 asked for.
    EXPECT_EQ(30, in->tellp());
    EXPECT_EQ(-1, in->read(buf, 100));
    EXPECT_EQ(-1, in->read());
}

TEST(XASHttpServletInputStream, ReadBlocksAcrossChunksUntilItHasAll) {
    Exchange x;
    x.start(put_with({"abc", "def", "ghi"}));
    XASHttpServletInputStream* in = x.request.getInputStream();
    char buf[16] = {};
    // The 2 is an offset into buf, so the bytes land in buf[2] to buf[8]. Seven bytes take all of
    // "abc" and "def" and the 'g' of the third chunk, which leaves "hi" unread.
    EXPECT_EQ(7, in->read(buf, 2, 7));
    EXPECT_EQ("abcdefg", std::string(buf + 2, 7));
    EXPECT_EQ('h', in->read());
    // A null buffer and a negative offset give -1, the same value as the end of the body. They
    // consume nothing: the next read still finds the 'i'.
    EXPECT_EQ(-1, in->read(nullptr, 0, 4));
    EXPECT_EQ(-1, in->read(buf, -1, 4));
    // Room for four but one byte left: the end of the body cuts the read short, and the count is 1
    // rather than -1.
    EXPECT_EQ(1, in->read(buf, 0, 4));
    EXPECT_EQ('i', buf[0]);
}

// Each case reads some bytes one at a time, skips, and then reads one more byte, so that both the
// returned count and the real position are checked. A count that is right with a stream that
// stands one byte off would fail on the second check.
TEST(XASHttpServletInputStream, Skip) {
    const struct {
        std::vector<std::string> chunks;
        int first;  // bytes read before the skip, so that it starts buffered
        long n;
        // Less than n only when the body ends first, as in the first case: 5000 asked, 3000 there.
        long skipped;
        int next;  // the byte read afterwards, -1 at the end
    } cases[] = {{{std::string(3000, 'x')}, 0, 5000, 3000, -1},
                 {{"abcdef"}, 1, 2, 2, 'd'},  // within the buffer
                 {{"abcdef"}, 1, 5, 5, -1},   // exactly what is buffered
                 {{"ab", "cdef"}, 0, 3, 3, 'd'},
                 {{"ab", "cdef"}, 1, 3, 3, 'e'},  // buffer, then a refill
                 {{std::string(5000, 'x') + "y"}, 0, 5000, 5000, 'y'},
                 {{"abc"}, 0, 0, 0, 'a'}};
    for (const auto& c : cases) {
        Exchange x;
        x.start(put_with(c.chunks));
        XASHttpServletInputStream* in = x.request.getInputStream();
        // A single-byte read leaves the rest of its chunk buffered. With "ab" and "cdef", reading
        // 'a' leaves 'b'; a skip of 3 then takes 'b' from the buffer and 'c' and 'd' from the next
        // chunk, so the next byte is 'e'.
        for (int i = 0; i < c.first; ++i) in->read();
        EXPECT_EQ(c.skipped, in->skip(c.n)) << c.chunks[0] << " " << c.n;
        EXPECT_EQ(c.next, in->read()) << c.chunks[0] << " " << c.n;
    }
}

// The skip has to cross a chunk boundary and then meet the end, and it returns the sum 1000 + 2000
// rather than the count of the last chunk or -1.
TEST(XASHttpServletInputStream, SkipPastTheEndOfAShortBody) {
    Exchange x;
    x.start(put_with({std::string(1000, 'a'), std::string(2000, 'b')}));
    EXPECT_EQ(3000, x.request.getInputStream()->skip(5000));
    EXPECT_EQ(-1, x.request.getInputStream()->read());
}

// The count from available() covers the current chunk alone: 6 for "abcdef", though "gh" is also
// on its way.
TEST(XASHttpServletInputStream, AvailableAndClose) {
    Exchange x;
    x.start(put_with({"abcdef", "gh"}));
    XASHttpServletInputStream* in = x.request.getInputStream();
    EXPECT_EQ(6, in->available());  // the chunk's unread bytes
    EXPECT_EQ('a', in->read());
    EXPECT_EQ(5, in->available());  // buffered
    in->close();
    // A closed stream answers -1, which differs from 0 for an open one with nothing at hand.
    EXPECT_EQ(-1, in->available());
    EXPECT_EQ(-1, in->read());
    // Closing reads the rest of the body away, including the "gh" that nobody asked for, so that
    // no body bytes are left in front of the next request.
    EXPECT_EQ(0, x.request.filter->bodyPending());
    // The drain acknowledged the second chunk; the end follows.
    EXPECT_EQ("AZ", codes_of(x.finish()));
}

// Two values are sent twice with different contents, the method and the user, to show which source
// wins for each. The others come from one source or are sent by nobody and show the default.
TEST(XASHttpServletRequest, AnswersFromTheRunnerRequest) {
    Exchange x;
    // An 'H' packet names a header and the 'V' after it holds the value, so the two must stay
    // together and in this order.
    x.start(pk('d', "GET") + pk('o', "/a b") + pk('e', "q=1") + pk('c', "HTTP/1.1") +
            pk('f', "host") + pk('g', "8080") + pk('h', "rhost") + pk('i', "10.0.0.1") +
            pk('m', "packet-user") + pk('H', "REMOTE_USER") + pk('V', "header-user") +
            pk('H', "REQUEST_METHOD") + pk('V', "POST") + pk('H', "X-Int") + pk('V', "-42") +
            pk('Z'));
    XASHttpServletRequest r(&x.request);
    VornString_Base out;
    r.getMethod(out);
    EXPECT_EQ("GET", str(out));  // the packet, not the CGI header
    r.getRemoteUser(out);
    EXPECT_EQ("header-user", str(out));  // the CGI header, not the packet
    // The path arrived with a plain space, and the URI gives it back encoded as %20.
    r.getRequestURI(out);
    EXPECT_EQ("/a%20b", str(out));
    r.getQueryString(out);
    EXPECT_EQ("q=1", str(out));
    r.getProtocol(out);
    EXPECT_EQ("HTTP/1.1", str(out));
    r.getServerName(out);
    EXPECT_EQ("host", str(out));
    EXPECT_EQ(8080, r.getServerPort());
    r.getRemoteHost(out);
    EXPECT_EQ("rhost", str(out));
    r.getRemoteAddr(out);
    EXPECT_EQ("10.0.0.1", str(out));
    // No packet of this request carries the local name and address or the two ports that follow,
    // so these are fixed answers, with -1 for an unknown port.
    r.getLocalName(out);
    EXPECT_EQ("localhost", str(out));
    r.getLocalAddr(out);
    EXPECT_EQ("127.0.0.1", str(out));
    EXPECT_EQ(-1, r.getRemotePort());
    EXPECT_EQ(-1, r.getLocalPort());
    r.getScheme(out);
    EXPECT_EQ("http", str(out));
    EXPECT_EQ(0, r.isSecure());
    // The header was sent as "X-Int", so the lookup ignores case, and the sign of the value
    // survives the conversion.
    EXPECT_EQ(-42, r.getIntHeader("x-int"));
    EXPECT_EQ(0, r.getHeader("x-int", out));
    r.getParameter("q", out);
    EXPECT_EQ("1", str(out));
    // Nothing was sent for this one. The getter still overwrites out, which held "1" from the call
    // before.
    r.getContentType(out);
    EXPECT_EQ("", str(out));
    r.getCharacterEncoding(out);
    EXPECT_EQ("gb2312", str(out));
}

// The 'r' packet has no payload; its presence alone turns the scheme to https.
TEST(XASHttpServletRequest, SchemeFollowsIsSecure) {
    Exchange x;
    x.start(pk('d', "GET") + pk('o', "/") + pk('r') + pk('Z'));
    XASHttpServletRequest r(&x.request);
    VornString_Base out;
    r.getScheme(out);
    EXPECT_EQ("https", str(out));
    EXPECT_EQ(1, r.isSecure());
}

// A length of 0, a negative one and a missing one all read as -1, so a caller can't tell them
// apart. The largest int, 2147483647, still passes; one more is already -1.
TEST(XASHttpServletRequest, ContentLength) {
    const struct {
        std::string packet;
        int length;
    } cases[] = {{pk('p', "25"), 25},
                 {pk('p', "0"), -1},
                 {"", -1},
                 {pk('p', "-3"), -1},
                 {pk('p', "2147483647"), 2147483647},
                 // Past a long on i386 as on x86-64: not clamped to a length
                 {pk('p', "2147483648"), -1},
                 {pk('p', "99999999999999999999"), -1}};
    for (const auto& c : cases) {
        Exchange x;
        x.start(pk('d', "GET") + pk('o', "/") + c.packet + pk('Z'));
        EXPECT_EQ(c.length, XASHttpServletRequest(&x.request).getContentLength());
    }
}

TEST(XASHttpServletRequest, ReaderReadsTheBody) {
    Exchange x;
    x.start(put_with({"hello"}));
    XASHttpServletRequest r(&x.request);
    ServletReader* reader = r.getReader();
    ASSERT_NE(nullptr, reader);
    EXPECT_EQ(reader, r.getReader());
    EXPECT_EQ(x.request.inputStream, r.getInputStream());
    VornString_Base body;
    // The reader stops at the end of the body: 100 asked for, 5 delivered.
    EXPECT_EQ(5, reader->read(body, 100));
    EXPECT_EQ("hello", str(body));
}

TEST(XASHttpServletResponse, WritesThroughTheRunnerResponse) {
    Exchange x;
    x.start(pk('d', "GET") + pk('o', "/") + pk('c', "HTTP/1.1") + pk('Z'));
    XASHttpServletResponse r(&x.response);
    VornString_Base out;
    r.getCharacterEncoding(out);
    EXPECT_EQ("ISO-8859-1", str(out));
    r.setCharacterEncoding("UTF-8");
    r.getCharacterEncoding(out);
    EXPECT_EQ("UTF-8", str(out));
    r.getContentType(out);
    EXPECT_EQ("text/html", str(out));  // unchanged by the encoding
    r.setCharacterEncoding("iso-8859-1");
    // The default encoding is kept as an empty string, and the name is matched without regard to
    // case. Setting it therefore takes back the UTF-8 from above.
    EXPECT_EQ(0, x.response.characterEncoding.length());
    r.setStatus(404);
    r.setIntHeader("X-N", -5);
    EXPECT_EQ(1, r.containsHeader("x-n"));
    ServletWriter* w = r.getWriter();
    ASSERT_NE(nullptr, w);
    EXPECT_EQ(w, r.getWriter());
    EXPECT_EQ(x.response.outputStream, r.getOutputStream());
    w->write("not here\n");
    r.setContentLength(1000);  // set before the head: the body's length wins
    const std::vector<Packet> got = x.finish();
    // The status line and headers come first, 'G' stands between them and the data, and 'F' and
    // 'Z' close the exchange. The length is 9, the bytes of "not here\n", in place of the 1000 set
    // above.
    EXPECT_EQ((std::vector<Packet>{{'S', "HTTP/1.1 404 Not Found"},
                                   {'H', "X-N"},
                                   {'V', "-5"},
                                   {'H', "Content-Type"},
                                   {'V', "text/html"},
                                   {'H', "Content-Length"},
                                   {'V', "9"},
                                   {'G', ""},
                                   {'D', "not here\n"},
                                   {'F', ""},
                                   {'Z', ""}}),
              got);
    r.setContentLength(5);
    EXPECT_EQ(9, x.response.contentLength);  // committed: no effect
}

}  // namespace
