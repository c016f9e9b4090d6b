// The runner response: status table, content type rules, header rules, and
// the packets of a response head and body as the front end receives them.

#include "xas/runner_response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "xas/runner_filter.h"
#include "xas/runner_request.h"
#include "xas/xas_servlet_adapters.h"
#include "xas_exchange.h"

namespace {

using namespace vorn;
using vorn_test::codes_of;
using vorn_test::Exchange;
using vorn_test::get_of;
using vorn_test::Packet;
using vorn_test::pk;
using vorn_test::str;

// Codes the table does not know (299, 306 and -1 here) are stored as 200 with the phrase "OK", not
// kept as given. Both the stored code and the phrase are checked, because the status line is built
// from the two together.
TEST(RunnerResponse, StatusTable) {
    const struct {
        int code, stored;
        const char* phrase;
    } cases[] = {{299, 200, "OK"},
                 {404, 404, "Not Found"},
                 {505, 505, "Http Version Not Supported"},
                 {100, 100, "Continue"},
                 {203, 203, "Non-Authoritative Information"},
                 {307, 307, "Temporary Redirect"},
                 {413, 413, "Request Entity Too Large"},
                 {306, 200, "OK"},
                 {-1, 200, "OK"}};
    for (const auto& c : cases) {
        Exchange x;
        x.response.setStatus(c.code);
        EXPECT_EQ(c.stored, x.response.status) << c.code;
        EXPECT_EQ(c.phrase, str(x.response.reasonPhrase)) << c.code;
    }
}

// A charset inside the type wins over the encoding already set: "gb2312" followed by "text/xml;
// charset=big5" leaves big5 in both places. Without one, a non-empty encoding is appended as ";
// charset=...". An empty type and "garbage" both fall back to text/html. The base type is kept
// without its parameters.
TEST(RunnerResponse, ContentTypeAndEncoding) {
    const struct {
        const char* encoding;  // characterEncoding before the call
        const char* type;
        const char* contentType;
        const char* baseType;
        const char* encodingAfter;
    } cases[] = {
        {"", "text/html", "text/html", "text/html", ""},
        {"UTF-8", "text/html", "text/html; charset=UTF-8", "text/html", "UTF-8"},
        {"", "text/plain;charset=UTF-8", "text/plain; charset=UTF-8", "text/plain", "UTF-8"},
        {"gb2312", "text/plain", "text/plain; charset=gb2312", "text/plain", "gb2312"},
        {"gb2312", "text/xml; charset=big5", "text/xml; charset=big5", "text/xml", "big5"},
        {"", "", "text/html", "text/html", ""},
        {"", "garbage", "text/html", "text/html", ""},
        {"", "text/plain; a=\"x\r\ny\"", nullptr, "text/plain", ""},
    };
    for (const auto& c : cases) {
        Exchange x;
        x.response.characterEncoding = c.encoding;
        x.response.setContentType(c.type);
        // A null contentType leaves the exact text open. For the value with an embedded line
        // break, what matters is that no CR or LF survives, since either could split a header.
        if (c.contentType) {
            EXPECT_EQ(c.contentType, str(x.response.contentType)) << c.type;
        }
        EXPECT_EQ(std::string::npos, str(x.response.contentType).find_first_of("\r\n")) << c.type;
        EXPECT_EQ(c.baseType, str(x.response.baseType)) << c.type;
        EXPECT_EQ(c.encodingAfter, str(x.response.characterEncoding)) << c.type;
    }
}

TEST(RunnerResponse, HeaderRules) {
    Exchange x;
    RunnerResponse& r = x.response;
    VornString_Base out("old");
    // Content-Length lives in its own field, not in the header list. While unset, containsHeader
    // answers 0, yet getHeader still returns 0 and writes the field's -1 over "old", so that
    // result does not prove a length was set.
    EXPECT_EQ(0, r.containsHeader("content-length"));
    EXPECT_EQ(0, r.getHeader("content-length", out));
    EXPECT_EQ("-1", str(out));
    r.setHeader("Content-Length", "12");
    EXPECT_EQ(12, r.contentLength);
    EXPECT_EQ(0, r.headerCount);
    EXPECT_EQ(1, r.containsHeader("content-length"));
    // For this name addHeader replaces the value, as setHeader does. Parsing skips the leading
    // space, accepts the plus sign and stops at the first non-digit, so " +7x" gives 7.
    r.addHeader("content-length", " +7x");
    EXPECT_EQ(7, r.contentLength);

    r.setHeader("X-A", "1");
    // Names match without regard to case. Setting again replaces the value in place and keeps the
    // first spelling, so the entry stays "X-A" with the value "2".
    r.setHeader("x-a", "2");
    ASSERT_EQ(1, r.headerCount);
    EXPECT_EQ("X-A", str(r.headerNames[0]));
    EXPECT_EQ("2", str(r.headerValues[0]));
    r.addHeader("X-B", "1");
    // addHeader does not look for an existing entry, so both X-B values are kept and the count
    // goes from 1 to 3.
    r.addHeader("X-B", "2");
    EXPECT_EQ(3, r.headerCount);
    // Date is dropped by both calls in any of these spellings, so the count stays at 3 and the
    // header is not reported as present.
    for (const char* date : {"Date", "DATE", "date"}) {
        r.setHeader(date, "x");
        r.addHeader(date, "x");
    }
    EXPECT_EQ(3, r.headerCount);
    EXPECT_EQ(0, r.containsHeader("Date"));

    // setHeader routes this name to the contentType field and leaves the list alone, unlike the
    // addHeader call below, which grows the list and leaves the field alone.
    r.setHeader("content-type", "text/plain");
    EXPECT_EQ("text/plain", str(r.contentType));
    EXPECT_EQ(3, r.headerCount);
    EXPECT_EQ(0, r.getHeader("Content-Type", out));
    EXPECT_EQ("text/plain", str(out));
    r.addHeader("Content-Type", "text/css");  // appended as a header of its own
    EXPECT_EQ(4, r.headerCount);
    EXPECT_EQ("text/plain", str(r.contentType));

    // With duplicate names, the value added first is returned.
    EXPECT_EQ(0, r.getHeader("x-b", out));
    EXPECT_EQ("1", str(out));
    // A miss returns -1 and leaves the caller's string untouched, so a default placed there
    // beforehand survives.
    out = "kept";
    EXPECT_EQ(-1, r.getHeader("X-None", out));
    EXPECT_EQ("kept", str(out));
    // Both X-B entries go at once, taking the count from 4 to 2. The -1 result here does not mean
    // that nothing was removed.
    EXPECT_EQ(-1, r.removeHeader("X-B"));
    EXPECT_EQ(2, r.headerCount);
    EXPECT_EQ(0, r.containsHeader("X-B"));
    EXPECT_EQ(1, r.containsHeader("x-a"));
    r.removeHeader("content-type");  // the header, not the content type
    EXPECT_EQ(1, r.headerCount);
    EXPECT_EQ(1, r.containsHeader("content-type"));
}

// Body length -> payload sizes of the XASP_DATA packets.
struct BodyCase {
    int length;
    std::vector<int> packets;
};

// The body is held back until the end so that its length can go into the head. Headers keep the
// order in which they were added, followed by Content-Type and Content-Length. A data packet
// carries at most 4092 bytes, which makes 4096 with its four-byte packet header; 10000 bytes
// therefore split into 4092, 4092 and 1816.
TEST(RunnerResponse, HeadOrderAndExactLength) {
    const BodyCase cases[] = {
        {0, {}}, {1, {1}}, {4092, {4092}}, {4093, {4092, 1}}, {10000, {4092, 4092, 1816}}};
    for (const BodyCase& c : cases) {
        Exchange x;
        x.start(pk('d', "GET") + pk('o', "/") + pk('c', "HTTP/1.1") + pk('Z'));
        x.response.setHeader("X-A", "1");
        x.response.addHeader("Set-Cookie", "s=1");
        std::string body;
        // The letters repeat every 26 bytes, which does not divide 4092, so the second packet must
        // start with 'k'. A chunk sent twice or from the wrong offset would show up in the
        // comparison.
        for (int i = 0; i < c.length; ++i) body += static_cast<char>('a' + i % 26);
        XASHttpServletOutputStream* out = x.response.getOutputStream();
        if (c.length > 0) {
            ASSERT_EQ(c.length, out->write(body.data(), c.length));
        }
        EXPECT_EQ(c.length, out->tellp());
        EXPECT_EQ("", x.wire.peer_read(20));  // nothing before the end
        const std::vector<Packet> got = x.finish();
        std::vector<Packet> want = {{'S', "HTTP/1.1 200 OK"},
                                    {'H', "X-A"},
                                    {'V', "1"},
                                    {'H', "Set-Cookie"},
                                    {'V', "s=1"},
                                    {'H', "Content-Type"},
                                    {'V', "text/html"},
                                    {'H', "Content-Length"},
                                    {'V', std::to_string(c.length)},
                                    {'G', ""}};
        size_t at = 0;
        for (int n : c.packets) {
            want.push_back({'D', body.substr(at, static_cast<size_t>(n))});
            at += static_cast<size_t>(n);
        }
        want.push_back({'F', ""});
        want.push_back({'Z', ""});
        EXPECT_EQ(want, got) << c.length << " " << codes_of(got);
        EXPECT_EQ(1, x.response.committed);
    }
}

// A request without a protocol is answered as HTTP/1.0, while HTTP/2.0 is answered as HTTP/1.1, so
// the reply does not simply echo the request.
TEST(RunnerResponse, StatusLineFollowsTheRequestProtocol) {
    const struct {
        std::string protocol;
        int status;
        const char* line;
    } cases[] = {{"", 200, "HTTP/1.0 200 OK"},
                 {pk('c', "HTTP/1.0"), 404, "HTTP/1.0 404 Not Found"},
                 {pk('c', "HTTP/1.1"), 404, "HTTP/1.1 404 Not Found"},
                 {pk('c', "HTTP/2.0"), 500, "HTTP/1.1 500 Internal Server Error"}};
    for (const auto& c : cases) {
        Exchange x;
        x.start(pk('d', "GET") + pk('o', "/") + c.protocol + pk('Z'));
        x.response.setStatus(c.status);
        x.response.getOutputStream();
        const std::vector<Packet> got = x.finish();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ((Packet{'S', c.line}), got[0]);
    }
}

TEST(RunnerResponse, OneContentLengthThatMatchesTheBody) {
    // A servlet's own Content-Length cannot contradict the bytes sent.
    Exchange x;
    x.start(get_of("/"));
    x.response.setHeader("Content-Length", "999");
    x.response.getOutputStream()->write("12345", 5);
    const std::vector<Packet> got = x.finish();
    int lengths = 0;
    // A value packet directly follows its name packet, so the loop stops one short of the end to
    // keep got[i + 1] in range.
    for (size_t i = 0; i + 1 < got.size(); ++i) {
        if (got[i] == Packet{'H', "Content-Length"}) {
            ++lengths;
            EXPECT_EQ((Packet{'V', "5"}), got[i + 1]);
        }
    }
    EXPECT_EQ(1, lengths) << codes_of(got);
    // Finishing also overwrites the field, replacing the servlet's 999 with the real count of 5.
    EXPECT_EQ(5, x.response.contentLength);
}

TEST(RunnerResponse, HeadIsWrittenWithTheInfoLine) {
    vorn_test::LogCapture log;
    Exchange x;
    x.start(get_of("/"));
    x.response.getOutputStream()->write("abc", 3);
    x.finish();
    EXPECT_TRUE(log.contains("RunnerResponse::writeHeaders(3)")) << log.text();
}

// ---------------------------------------------------------------- early flush

TEST(RunnerResponse, EarlyFlushStreamsTheBodyWithoutALength) {
    // Flushing before the end forces the head out while the final length is still unknown, so no
    // Content-Length is sent.
    Exchange x;
    x.start(get_of("/"));
    XASHttpServletOutputStream* out = x.response.getOutputStream();
    out->write("abc", 3);
    out->flush();
    EXPECT_EQ((std::vector<Packet>{{'S', "HTTP/1.0 200 OK"},
                                   {'H', "Content-Type"},
                                   {'V', "text/html"},
                                   {'G', ""},
                                   {'D', "abc"},
                                   {'F', ""}}),
              vorn_test::split_packets(x.wire.peer_read()));
    out->flush();  // nothing new: only the flush packet
    EXPECT_EQ((std::vector<Packet>{{'F', ""}}), vorn_test::split_packets(x.wire.peer_read()));
    out->write("de", 2);
    // The position counts all bytes written, including the three already sent.
    EXPECT_EQ(5, out->tellp());
    // The end sends only what is new; the head is not repeated.
    EXPECT_EQ((std::vector<Packet>{{'D', "de"}, {'F', ""}, {'Z', ""}}), x.finish());
}

TEST(RunnerResponse, EarlyFlushKeepsALengthTheServletSet) {
    Exchange x;
    x.start(get_of("/"));
    x.response.setHeader("Content-Length", "4");
    XASHttpServletOutputStream* out = x.response.getOutputStream();
    out->write("ab", 2);
    out->flush();
    out->write("cd", 2);
    // The two H/V pairs are the content type and the preset length of 4. Each half of the body
    // then goes out as its own D and F, and the head appears once.
    EXPECT_EQ("SHVHVGDFDFZ", codes_of(x.finish()));
}

TEST(RunnerResponse, ServletCloseEndsTheBodyWithItsLength) {
    Exchange x;
    x.start(get_of("/"));
    XASHttpServletOutputStream* out = x.response.getOutputStream();
    out->write("abc", 3);
    // Closing fixes the length at 3, so unlike an early flush it still allows a Content-Length.
    // Both write overloads fail afterwards, and the later finish adds no second end packet.
    out->close();
    EXPECT_EQ(-1, out->write("x", 1));
    EXPECT_EQ(-1, out->write('x'));
    const std::vector<Packet> got = x.finish();
    EXPECT_EQ("SHVHVGDFZ", codes_of(got));
    // Index 4 is the second V in the sequence, the value of Content-Length.
    EXPECT_EQ((Packet{'V', "3"}), got[4]);
}

// ---------------------------------------------------------------- filter

TEST(RunnerFilter, CloseDrainsOnceAndEndsOnce) {
    Exchange x;
    x.start(pk('d', "PUT") + pk('o', "/") + pk('D', std::string(300, 'a')) +
            pk('D', std::string(700, 'b')) + pk('D', "c") + pk('Z'));
    RunnerFilter& f = *x.request.filter;
    // Closing reads off the unread 1001 bytes of request body before ending. Three body packets
    // are matched by two A packets, not three, and then a single Z.
    f.close();
    EXPECT_EQ(0, f.bodyPending());
    EXPECT_EQ("AAZ", codes_of(vorn_test::split_packets(x.wire.peer_read())));
    f.close();
    char data[8] = {};
    f.write(data, 0, 8, 0);
    f.flush();
    EXPECT_EQ("", x.wire.peer_read(20));  // closed: nothing more
}

TEST(RunnerFilter, WriteFramesOnePacketInPlace) {
    Exchange x;
    x.start(get_of("/"));
    char buf[4 + 5] = {'?', '?', '?', '?', 'h', 'e', 'l', 'l', 'o'};
    // The caller reserves the first four bytes of the buffer, and write fills them with the code
    // and the length. The count passed includes them: 9 minus 4 gives the 5 in the last length
    // byte.
    x.request.filter->write(buf, 0, sizeof(buf), 0);
    x.request.filter->write(buf, 0, 3, 0);  // shorter than a header: nothing
    // The explicit size of 9 is needed because the literal contains zero bytes that would
    // otherwise end the string early.
    EXPECT_EQ(std::string("D\0\0\5hello", 9), x.wire.peer_read());
}

TEST(RunnerFilter, BadReadArgumentsReadNothing) {
    Exchange x;
    x.start(pk('d', "PUT") + pk('o', "/") + pk('D', "abc") + pk('Z'));
    char buf[4];
    EXPECT_EQ(-1, x.request.filter->read(nullptr, 0, 3));
    EXPECT_EQ(-1, x.request.filter->read(buf, -1, 3));
    EXPECT_EQ(-1, x.request.filter->read(buf, 0, 0));
    // The rejected calls must not consume anything: all three bytes are still there, and the valid
    // read that asks for four returns just those three.
    EXPECT_EQ(3, x.request.filter->remaining);
    EXPECT_EQ(3, x.request.filter->read(buf, 0, 4));
}

}  // namespace
