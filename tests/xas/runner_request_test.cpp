// The runner request: the header phase read from hand-written packets, its
// failures, the body phase with its acknowledgements and drains, the request
// facts and lookups, and what a hostile front end can cost.

#include "xas/runner_request.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "chat/chat_io.h"
#include "common/log_capture.h"
#include "common/pipe_stream.h"
#include "xas/runner_filter.h"
#include "xas/runner_response.h"
#include "xas/xas_servlet_adapters.h"
#include "xas_exchange.h"

namespace {

using namespace vorn;
using vorn_test::Exchange;
using vorn_test::get_of;
using vorn_test::LogCapture;
using vorn_test::Packet;
using vorn_test::pk;
using vorn_test::ScopedVar;
using vorn_test::str;

// Copies into a std::vector, which gtest can compare and print as a whole.
std::vector<std::string> strings(const VornArray<VornString_Base>& a) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < a.length(); ++i) out.push_back(str(a[i]));
    return out;
}

TEST(RunnerRequest, MinimalGetIsACompleteExchange) {
    Exchange x;
    x.start(get_of("/x"));
    EXPECT_EQ("GET", str(x.request.method));
    EXPECT_EQ("/x", str(x.request.uri));
    EXPECT_EQ(1, x.request.keepAlive);
    // Without a protocol packet the version stays 0, which is also what unparsable protocol text
    // gives.
    EXPECT_EQ(0, x.request.protocolVersion);
    // No output stream: the exchange ends with XASP_END alone.
    EXPECT_EQ((std::vector<Packet>{{'Z', ""}}), x.finish());
}

TEST(RunnerRequest, EveryHeaderPhaseCodeIsReadIntoItsField) {
    Exchange x;
    // The explicit length keeps the NUL in the third byte; a plain C string would stop after two
    // bytes.
    const std::string cert("\x30\x82\x00\x01", 4);
    // Several payloads are odd on purpose: a port with a trailing letter, digits mixed with
    // letters, an unknown code, and a V that follows neither H nor k. The phase must take what it
    // can from each and stay aligned on packet boundaries up to Z.
    x.start(pk('d', "POST") + pk('o', "/form") + pk('e', "a=1") + pk('c', "HTTP/1.1") +
            pk('f', "www.example.org") + pk('g', "80x") + pk('h', "client.example") +
            pk('i', "10.1.2.3") + pk('m', "alice") + pk('r', "yes") + pk('t', cert) +
            pk('H', "Accept") + pk('V', "text/html") + pk('p', "0") + pk('q', "text/plain") +
            pk('u', "nginx") + pk('B', "s1") + pk('C', "s2") + pk('J', "1a2") + pk('s', "x3y4") +
            pk('k', "key") + pk('V', "value") + pk('Q', "12345") + pk('V', "stray") +
            pk('I', "s3") + pk('L', "s4") + pk('Z'));
    const RunnerRequest& r = x.request;
    EXPECT_EQ("POST", str(r.method));
    EXPECT_EQ("/form", str(r.uri));
    EXPECT_EQ("a=1", str(r.queryString));
    EXPECT_EQ("HTTP/1.1", str(r.protocol));
    EXPECT_EQ(0x101, r.protocolVersion);
    EXPECT_EQ("www.example.org", str(r.serverName));
    // The payload was "80x": the leading digits count and the rest is dropped.
    EXPECT_EQ(80, r.serverPort);
    EXPECT_EQ("client.example", str(r.remoteHost));
    EXPECT_EQ("10.1.2.3", str(r.remoteAddr));
    EXPECT_EQ("alice", str(r.remoteUser));
    EXPECT_EQ(1, r.secure);
    EXPECT_EQ(cert, str(r.clientCert));
    // Only one character is kept, the 'n' of "nginx".
    EXPECT_EQ('n', r.serverType);
    // Letters between digits are skipped rather than ending the number: "1a2" gives 12, and "x3y4"
    // gives 34 for the group below.
    EXPECT_EQ(12, r.srun);
    EXPECT_EQ(34, r.sessionGroup);
    EXPECT_EQ("s4", str(r.keyText));  // the last session packet
    EXPECT_EQ("value", str(r.valueText));
    EXPECT_EQ(1, r.keepAlive);
    // The p and q packets become ordinary headers, numbered in arrival order together with the H
    // packets. The k pair is not among them: its V goes to valueText.
    ASSERT_EQ(3, r.headerCount);
    EXPECT_EQ("Accept", str(r.headerNames[0]));
    EXPECT_EQ("text/html", str(r.headerValues[0]));
    EXPECT_EQ("Content-Length", str(r.headerNames[1]));
    EXPECT_EQ("0", str(r.headerValues[1]));
    EXPECT_EQ("Content-Type", str(r.headerNames[2]));
    EXPECT_EQ("text/plain", str(r.headerValues[2]));
    // The unknown Q and the stray V were skipped whole: nothing is left.
    EXPECT_EQ((std::vector<Packet>{{'Z', ""}}), x.finish());
}

TEST(RunnerRequest, PayloadLengthIsReadAsTwentyFourBits) {
    // Zero turns the limit off; the 66,051-byte value would not fit within the 65,536 bytes that
    // the hostile-peer test sees as the limit.
    ScopedVar unlimited(var_xas_header_size_limit, 0);
    Exchange x;
    // 66,051 announced as the bytes 1, 2, 3: written out here byte by byte.
    const std::string big(66051, 'v');
    std::string packets = pk('d', "GET") + pk('o', "/") + pk('H', "X-Big");
    // The high byte comes first: 1 * 65536 + 2 * 256 + 3 = 66051. A reader that dropped the top
    // byte would see 515 and take the rest of the value for packets.
    packets += std::string("V\x01\x02\x03", 4) + big + pk('Z');
    x.start(packets);
    VornString_Base value;
    ASSERT_EQ(0, x.request.getHeaderBuffer("x-big", value));
    EXPECT_EQ(66051, value.length());
    EXPECT_EQ(big, str(value));
    EXPECT_EQ((std::vector<Packet>{{'Z', ""}}), x.finish());
}

TEST(RunnerRequest, ProtocolVersion) {
    const struct {
        const char* protocol;
        // Major version times 256 plus minor, so HTTP/1.1 is 0x101; text of another form gives 0.
        int version;
    } cases[] = {{"HTTP/1.1", 0x101}, {"HTTP/1.0", 0x100}, {"HTTP/2.0", 0x200}, {"junk", 0}};
    for (const auto& c : cases) {
        Exchange x;
        x.start(pk('d', "GET") + pk('o', "/") + pk('c', c.protocol) + pk('Z'));
        EXPECT_EQ(c.version, x.request.protocolVersion) << c.protocol;
    }
}

// One broken or borderline header phase and what it must leave behind. The two log texts are
// separate because a missing value is reported twice: once for the packet and once for the phase
// as a whole.
struct FailCase {
    const char* name;
    std::string packets;
    // Closing the peer after the feed makes the phase meet the end of input; without it, a short
    // feed would leave the reader waiting for more.
    bool close_peer;
    int keep_alive;           // keepAlive afterwards
    const char* logged;       // error text expected in the log ("" none)
    const char* also_logged;  // second error text ("" none)
};
// gtest finds this by argument type and prints the case's name instead of the raw bytes of the
// struct.
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class HeaderPhaseFailures : public ::testing::TestWithParam<FailCase> {};

TEST_P(HeaderPhaseFailures, AreLoggedAndClearKeepAlive) {
    const FailCase& c = GetParam();
    // Declared before the exchange, so the capture is already in place when the connection is
    // handled and outlives the exchange.
    LogCapture log;
    Exchange x;
    x.wire.feed(c.packets);
    if (c.close_peer) x.wire.close_peer();
    x.request.handleConnection();
    EXPECT_EQ(c.keep_alive, x.request.keepAlive) << log.text();
    if (*c.logged) {
        EXPECT_TRUE(log.contains(std::string("Exception: ") + c.logged)) << log.text();
    }
    if (*c.also_logged) {
        EXPECT_TRUE(log.contains(std::string("Exception: ") + c.also_logged)) << log.text();
    }
    // A case without an expected text must log no exception at all; this is what tells a quiet end
    // from a failed phase, since keepAlive can be 0 in both.
    if (!*c.logged) {
        EXPECT_FALSE(log.contains("Exception")) << log.text();
    }
}

// A missing method and a missing URI log different texts, so the cases also pin which check fails.
// In close_is_valid_but_last the cut at 12 keeps the d packet (4 + 3 bytes) and the o packet (4 +
// 1), and X takes the place of Z.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderPhaseFailures,
    ::testing::ValuesIn(std::vector<FailCase>{
        {"header_then_end_instead_of_value", pk('d', "GET") + pk('o', "/") + pk('H', "A") + pk('Z'),
         false, 0, "protocol expected XASP_VALUE", "HTTP protocol headers exception"},
        {"header_then_cut", pk('d', "GET") + pk('o', "/") + pk('H', "A") + "V\x00", true, 0,
         "protocol expected XASP_VALUE code & len", "HTTP protocol headers exception"},
        {"key_then_end", pk('d', "GET") + pk('o', "/") + pk('k', "A") + pk('Z'), false, 0,
         "protocol expected XASP_VALUE", "HTTP protocol headers exception"},
        {"ping", pk('d', "GET") + pk('o', "/") + pk('P', "abc"), false, 0,
         "HTTP protocol headers exception", ""},
        {"no_uri", pk('d', "GET") + pk('Z'), false, 0, "HTTP protocol headers exception", ""},
        {"no_method", pk('o', "/") + pk('Z'), false, 0, "HTTP protocol exception", ""},
        {"close_is_valid_but_last", get_of("/").substr(0, 12) + pk('X'), false, 0, "", ""},
        {"end_is_valid", get_of("/"), false, 1, "", ""},
        // The front end closes between exchanges: a quiet end.
        {"end_of_input_before_a_request", "", true, 0, "", ""},
        // Once a request has begun, a cut is a broken header phase.
        {"cut_in_the_first_packet_header", std::string("d\x00\x00", 3), true, 0,
         "HTTP protocol headers exception", ""},
        {"cut_after_the_first_packet", pk('d', "GET"), true, 0, "HTTP protocol headers exception",
         ""},
    }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunnerRequest, CloseEndsTheHeaderPhaseValidly) {
    Exchange x;
    x.start(pk('d', "GET") + pk('o', "/") + pk('X'));
    EXPECT_EQ("/", str(x.request.uri));
    // X completes the phase as Z does, so the URI is valid, but it also says that no further
    // exchange follows.
    EXPECT_EQ(0, x.request.keepAlive);
    EXPECT_EQ(XASP_CLOSE, x.request.endCode);
}

TEST(RunnerRequest, PingLeavesItsPayloadUnread) {
    Exchange x;
    x.start(pk('d', "GET") + pk('o', "/") + pk('P', "abcd") + pk('Z'));
    int code = 0, len = 0;
    // The next four bytes are the ping's payload, taken as a header.
    ASSERT_EQ(4, x.request.readCodeLength(x.request.state->getXASRequest()->reader, code, len));
    EXPECT_EQ('a', code);
    // The payload "abcd" is read as the code 'a' and the length 0x626364. This is why a ping
    // cannot be followed by another packet read: the reader is no longer at a packet boundary.
    EXPECT_EQ(('b' << 16) | ('c' << 8) | 'd', len);
}

TEST(RunnerRequest, ScanHeadersReadsFromAnyStream) {
    // A read-only pipe that holds the packets and then ends: the header
    // phase needs nothing but a reader.
    VSTREAM* stream = vorn_test::stream_over(pk('d', "GET") + pk('o', "/p") + pk('H', "A") +
                                             pk('V', "1") + pk('Z') + "res");
    ASSERT_NE(nullptr, stream);
    chat_timeout_setup(stream, 2);
    XASState state;
    state.initState(stream, "pipe");
    RunnerRequest request(state);
    request.start();
    EXPECT_EQ(1, request.scanHeaders(state.getXASRequest()->reader));
    EXPECT_EQ("/p", str(request.uri));
    EXPECT_EQ(1, request.headerCount);
    // A second phase on what is left: a cut header, no URI.
    request.start();
    // Only "res" is left, three bytes where a packet header needs four, so the scan reaches the
    // end of input and fails, and the state records the lost connection.
    EXPECT_EQ(0, request.scanHeaders(state.getXASRequest()->reader));
    EXPECT_EQ(1, state.quit);  // the end of input was seen
    EXPECT_EQ("lost connection", str(state.reason));
    // The state was given this stream, so it is reset while the stream is still open, and the
    // stream is closed last.
    state.resetState();
    vstream_fclose(stream);
}

// ---------------------------------------------------------------- body phase

// Reads n body bytes through the filter; what the front end received so far.
std::string read_body(Exchange& x, int n, std::string* body = nullptr) {
    // The buffer bounds n at 64; the tests ask for 10 at most.
    char buf[64];
    int got = x.request.filter->read(buf, 0, n);
    // The filter returns -1 once the body has ended, so only a positive count may be turned into a
    // size.
    if (body && got > 0) body->append(buf, static_cast<size_t>(got));
    return vorn_test::codes_of(vorn_test::split_packets(x.wire.peer_read(50)));
}

TEST(RunnerRequest, ChunksAfterTheFirstAreEachAcknowledged) {
    Exchange x;
    const std::string c1(10, '1'), c2(10, '2'), c3(10, '3');
    x.start(pk('d', "PUT") + pk('o', "/") + pk('D', c1) + pk('D', c2) + pk('D', c3) + pk('Z'));
    // The header phase ends having read the first D header but none of its bytes, so all ten are
    // still to come.
    ASSERT_EQ(10, x.request.filter->remaining);
    std::string body;
    EXPECT_EQ("", read_body(x, 10, &body));   // first chunk: no A
    EXPECT_EQ("A", read_body(x, 10, &body));  // after the second
    EXPECT_EQ("A", read_body(x, 10, &body));  // after the third, then Z is read
    EXPECT_EQ(c1 + c2 + c3, body);
    // The read that took the last bytes went on to meet Z, so the end is known without another
    // read, and keepAlive survives.
    EXPECT_EQ(0, x.request.filter->bodyPending());
    EXPECT_EQ(1, x.request.keepAlive);
    EXPECT_EQ("", read_body(x, 10));  // the body has ended: -1, nothing sent
    EXPECT_EQ((std::vector<Packet>{{'Z', ""}}), x.finish());
}

TEST(RunnerRequest, EmptyChunkBetweenTwoIsPassedOverWithOneAck) {
    Exchange x;
    x.start(pk('d', "PUT") + pk('o', "/") + pk('D', "ab") + pk('D', "") + pk('D', "cd") + pk('Z'));
    std::string body;
    // Having finished "ab", the filter looks at the next header. That chunk is empty, so it is
    // acknowledged at once and the search moves on to "cd"; the first read therefore already
    // causes an A. The chunk "cd" gets its own A only after its bytes are read.
    EXPECT_EQ("A", read_body(x, 2, &body));  // the empty chunk's
    EXPECT_EQ("A", read_body(x, 2, &body));  // the last one's
    EXPECT_EQ("abcd", body);
}

TEST(RunnerRequest, EmptyFirstChunkLeavesTheNextHeaderUntilDemanded) {
    Exchange x;
    x.start(pk('d', "PUT") + pk('o', "/") + pk('D', "") + pk('D', "xy") + pk('Z'));
    EXPECT_EQ(0, x.request.filter->remaining);
    // remaining is 0 here although data follows, so it cannot serve as the test for the end of the
    // body; bodyPending can.
    EXPECT_EQ(1, x.request.filter->bodyPending());
    EXPECT_EQ("", x.wire.peer_read(50));  // nothing read or sent yet
    std::string body;
    // The empty first chunk is not acknowledged; "xy", the second, is.
    EXPECT_EQ("A", read_body(x, 8, &body));
    EXPECT_EQ("xy", body);
    EXPECT_EQ(0, x.request.filter->bodyPending());
}

TEST(RunnerRequest, UnexpectedPacketAfterAChunkEndsTheBody) {
    const struct {
        std::string after;
        std::string left;  // bytes still on the connection afterwards
    } cases[] = {{pk('X'), ""}, {pk('Q', "zz"), "zz"}};
    // X ends the body by closing and Q is a code with no place in a body. Both clear keepAlive,
    // and neither must lose the bytes "ab" that were delivered before it.
    for (const auto& c : cases) {
        Exchange x;
        x.start(pk('d', "PUT") + pk('o', "/") + pk('D', "ab") + c.after);
        std::string body;
        read_body(x, 2, &body);
        EXPECT_EQ("ab", body);
        EXPECT_EQ(0, x.request.filter->bodyPending());
        EXPECT_EQ(0, x.request.keepAlive);
        // Reads straight from the connection's reader, past the filter, since the filter already
        // regards the body as ended.
        char rest[8];
        if (!c.left.empty()) {
            // The unexpected packet's payload was not read.
            EXPECT_EQ(2, x.request.state->getXASRequest()->reader.read(rest, 0, 2));
            EXPECT_EQ(c.left, std::string(rest, 2));
        }
    }
}

TEST(RunnerRequest, UnreadBodyIsDrainedAfterTheResponseWithoutAnInputStream) {
    Exchange x;
    x.start(pk('d', "POST") + pk('o', "/") + pk('D', "abc") + pk('D', "def") + pk('Z'));
    // In the codes below, S is the status line, each H V pair a header, G the end of the head, D
    // the data "ok" and F the flush. An A among them shows when the request body was drained.
    x.response.getOutputStream()->write("ok", 2);
    // Head, body and flush first; then the drain's A for the second chunk;
    // then the end.
    EXPECT_EQ("SHVHVGDFAZ", vorn_test::codes_of(x.finish()));
}

TEST(RunnerRequest, UnreadBodyIsDrainedBeforeTheResponseOnceTheInputStreamExists) {
    Exchange x;
    x.start(pk('d', "POST") + pk('o', "/") + pk('D', "abc") + pk('D', "def") + pk('Z'));
    // Asking for the stream is enough to change the order: the A moves from behind the flush to
    // the very front. As in the test above, the first chunk causes no A, so there is just one.
    x.request.getInputStream();  // asked for, never read
    x.response.getOutputStream()->write("ok", 2);
    EXPECT_EQ("ASHVHVGDFZ", vorn_test::codes_of(x.finish()));
}

TEST(RunnerRequest, FormBodyIsReadBeforeTheServletRuns) {
    Exchange x;
    const std::string type = "application/x-www-form-urlencoded; charset=UTF-8";
    // The method is in lower case and must still count as a POST. The pair "b=2" is split across
    // two chunks, so the parser has to join them before it can split the form into fields.
    x.start(pk('d', "post") + pk('o', "/") + pk('e', "a=0") + pk('q', type) + pk('D', "a=1&b=") +
            pk('D', "2") + pk('Z'));
    // The form parser has read both chunks: one A, sent during the parse.
    EXPECT_EQ("A", vorn_test::codes_of(vorn_test::split_packets(x.wire.peer_read(50))));
    VornArray<VornString_Base> values;
    ASSERT_EQ(2, x.request.getParameterValues("a", values));
    // The query string's value comes before the form's value of the same name.
    EXPECT_EQ((std::vector<std::string>{"0", "1"}), strings(values));
    VornString_Base b;
    x.request.getParameter("b", b);
    EXPECT_EQ("2", str(b));
    EXPECT_EQ((std::vector<Packet>{{'Z', ""}}), x.finish());
}

TEST(RunnerRequest, OnlyUrlEncodedPostsAreParsedAsForms) {
    // The method is compared without regard to case, but the content type is not: the capitalised
    // type is left unparsed. A parameter such as charset after the type does no harm.
    const struct {
        const char* method;
        const char* type;
        bool parsed;
    } cases[] = {{"POST", "application/x-www-form-urlencoded", true},
                 {"Post", "application/x-www-form-urlencoded;charset=gb2312", true},
                 {"POST", "multipart/form-data; boundary=x", false},
                 {"POST", "Application/X-WWW-Form-Urlencoded", false},
                 {"PUT", "application/x-www-form-urlencoded", false}};
    for (const auto& c : cases) {
        Exchange x;
        x.start(pk('d', c.method) + pk('o', "/") + pk('q', c.type) + pk('D', "f=1") + pk('Z'));
        VornString_Base f;
        x.request.getParameter("f", f);
        EXPECT_EQ(c.parsed ? "1" : "", str(f)) << c.method << " " << c.type;
        // Parsing reads the body to its end, so nothing is pending; an unparsed body is left whole
        // for the servlet to read.
        EXPECT_EQ(c.parsed ? 0 : 1, x.request.filter->bodyPending()) << c.type;
    }
}

TEST(RunnerRequest, QueryParametersLeaveTheBodyAlone) {
    Exchange x;
    x.start(pk('d', "GET") + pk('o', "/") + pk('e', "a=1&a=2") + pk('D', "zz") + pk('Z'));
    VornArray<VornString_Base> values;
    ASSERT_EQ(2, x.request.getParameterValues("a", values));
    EXPECT_EQ((std::vector<std::string>{"1", "2"}), strings(values));
    // Looking up parameters of a GET must not create the input stream. That would also move the
    // drain of an unread body ahead of the response.
    EXPECT_EQ(nullptr, x.request.inputStream);
    EXPECT_EQ(2, x.request.filter->remaining);
    // A name that is absent gives -1, not 0.
    EXPECT_EQ(-1, x.request.getParameterValues("b", values));
    VornArray<VornString_Base> names;
    EXPECT_EQ(1, x.request.getParameterNames(names));
    Vorn_StringArrayMap all;
    EXPECT_EQ(1, x.request.getParameterMap(all));
    // Both values of "a" sit under one key, which is why the map has one entry while the array in
    // it has two.
    EXPECT_EQ(2u, all.find("a")->second.length());
}

// ---------------------------------------------------------------- lookups

TEST(RunnerRequest, HeaderLookupsIgnoreCaseInArrivalOrder) {
    Exchange x;
    x.start(pk('d', "GET") + pk('o', "/") + pk('H', "Accept") + pk('V', "a") + pk('H', "accept") +
            pk('V', "b") + pk('Z'));
    // Starts with old text so that the failed lookup further down can show that it empties its
    // argument.
    VornString_Base out("old");
    EXPECT_EQ(0, x.request.getHeaderBuffer("ACCEPT", out));
    EXPECT_EQ("a", str(out));
    VornArray<VornString_Base> all;
    EXPECT_EQ(2, x.request.getHeaderBuffers("Accept", all));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), strings(all));
    // The array still holds the two values from the call before; exactly two names afterwards show
    // that it is refilled, not appended to.
    EXPECT_EQ(2, x.request.getHeaderNames(all));
    EXPECT_EQ((std::vector<std::string>{"Accept", "accept"}), strings(all));
    // "Accep" is a prefix of a stored name and must not match: names are compared over their full
    // length.
    EXPECT_EQ(-1, x.request.getHeaderBuffer("Accep", out));
    EXPECT_EQ("", str(out));
    EXPECT_EQ(-1, x.request.getHeaderBuffers("missing", all));
    x.request.setHeader("X-New", "1");
    EXPECT_EQ(3, x.request.getHeaderNames(all));

    Exchange none;
    none.start(get_of("/"));
    // With no headers at all the result is -1, so callers must not use it as a count without a
    // check.
    EXPECT_EQ(-1, none.request.getHeaderNames(all));
}

TEST(RunnerRequest, CharacterEncodingComesFromTheContentType) {
    // The charset may come from a q packet or from a Content-Type header in any case, and quotes
    // around it are removed. Without one the answer is gb2312, whether or not there is a content
    // type.
    const struct {
        std::string packet;
        const char* encoding;
    } cases[] = {{pk('q', "text/html; charset=UTF-8"), "UTF-8"},
                 {pk('H', "content-type") + pk('V', "text/plain;charset=\"big5\""), "big5"},
                 {pk('q', "text/html"), "gb2312"},
                 {"", "gb2312"}};
    for (const auto& c : cases) {
        Exchange x;
        x.start(pk('d', "GET") + pk('o', "/") + c.packet + pk('Z'));
        VornString_Base enc;
        x.request.getCharacterEncoding(enc);
        EXPECT_EQ(c.encoding, str(enc));
    }
    Exchange x;
    x.start(get_of("/"));
    VornString_Base enc;
    // An empty name does not become the encoding; the default still applies.
    x.request.setCharacterEncoding("");
    x.request.getCharacterEncoding(enc);
    EXPECT_EQ("gb2312", str(enc));
    x.request.setCharacterEncoding("UTF-8");
    x.request.getCharacterEncoding(enc);
    EXPECT_EQ("UTF-8", str(enc));
}

TEST(RunnerRequest, RequestUriEncodesBlanksAndQuestionMarks) {
    Exchange x;
    // The blank becomes %20 and the question mark %3f, but the percent sign is left alone. So %41
    // passes through unchanged instead of turning into %2541.
    x.start(get_of("/a b?c%41"));
    VornString_Base out("old");
    x.request.getRequestURI(out);
    EXPECT_EQ("/a%20b%3fc%41", str(out));
}

TEST(RunnerRequest, AttributesReadMissingNamesAsEmpty) {
    Exchange x;
    x.start(get_of("/"));
    VornArray<VornString_Base> names;
    EXPECT_EQ(-1, x.request.getAttributeNames(names));
    VornString_Base v("old");
    // Reading a missing name is not free of effects: it enters the name with an empty value, as
    // the count of 1 just below shows.
    x.request.getAttribute("never", v);
    EXPECT_EQ("", str(v));
    EXPECT_EQ(1, x.request.getAttributeNames(names));
    EXPECT_EQ("never", str(names[0]));
    x.request.setAttribute("k", "1");
    x.request.setAttribute("k", "2");
    x.request.getAttribute("k", v);
    EXPECT_EQ("2", str(v));
    x.request.removeAttribute("k");
    // Only "k" is gone; the entry created by the read of "never" is still there.
    EXPECT_EQ(1, x.request.getAttributeNames(names));
}

TEST(RunnerRequest, LocalesSplitAtCommasOnly) {
    // Pieces are kept as they stand, blanks and quality values included: "en-us, fr;q=0.5" gives
    // "en-us" and " fr;q=0.5". Empty pieces are dropped, so ",de,," gives "de" alone, and repeated
    // headers add to one list in arrival order.
    const struct {
        std::string headers;
        std::vector<std::string> names;
    } cases[] = {
        {pk('H', "Accept-Language") + pk('V', "en-us, fr;q=0.5"), {"en-us", " fr;q=0.5"}},
        {pk('H', "accept-language") + pk('V', "en-us,fr"), {"en-us", "fr"}},
        {pk('H', "Accept-Language") + pk('V', ",de,,") + pk('H', "Accept-Language") +
             pk('V', "zh_CN.gb2312"),
         {"de", "zh_CN.gb2312"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        Exchange x;
        x.start(pk('d', "GET") + pk('o', "/") + c.headers + pk('Z'));
        VornArray<Locale> locales;
        const int n = x.request.getLocales(locales);
        std::vector<std::string> got;
        // n is -1 when there is no such header, and then the loop must not run.
        for (uint32_t i = 0; n > 0 && i < locales.length(); ++i)
            got.push_back(str(locales[i].toString()));
        EXPECT_EQ(c.names, got);
        EXPECT_EQ(c.names.empty() ? -1 : static_cast<int>(c.names.size()), n);
        // The first locale replaces the argument; with none to give, the caller's value stays, so
        // it can serve as a default.
        Locale first("unchanged");
        x.request.getLocale(first);
        EXPECT_EQ(c.names.empty() ? "unchanged" : c.names[0], str(first.toString()));
    }
}

// ---------------------------------------------------------------- hostile peers

TEST(RunnerRequestHostile, HugeAnnouncedPayloadCostsNothing) {
    LogCapture log;
    // Within the header limit it is refused at once, before a byte of it.
    {
        Exchange x;
        // Three 0xff bytes announce 16,777,215 bytes, the largest length that 24 bits can hold,
        // and far more than the limit named in the log text.
        x.wire.feed(pk('d', "GET") + std::string("o\xff\xff\xff", 4));
        x.request.handleConnection();
        EXPECT_EQ(0, x.request.keepAlive);
        EXPECT_EQ(1, x.wire.state.quit);
        EXPECT_TRUE(log.contains("XAS header phase exceeds xas_header_size_limit 65536"))
            << log.text();
        EXPECT_EQ("header phase exceeds xas_header_size_limit 65536", str(x.wire.state.reason));
        // The announced payload was never stored, so the URI has no bytes.
        EXPECT_EQ(0, x.request.uri.length());
    }
    // Without a limit it is read as it arrives: silence ends at the stream's
    // time limit, and nothing was reserved for the announced length.
    {
        ScopedVar unlimited(var_xas_header_size_limit, 0);
        Exchange x(1);
        // Only four bytes of the announced payload arrive. The reader has to wait for the rest,
        // which never comes.
        x.wire.feed(pk('d', "GET") + std::string("o\xff\xff\xff", 4) + "/abc");
        x.request.handleConnection();
        EXPECT_EQ(0, x.request.keepAlive);
        EXPECT_EQ(1, x.wire.state.quit);
        EXPECT_EQ("timeout", str(x.wire.state.reason));
        // With four bytes received, a small capacity shows that the buffer grows with the data and
        // not with the announced length.
        EXPECT_LT(x.request.uri.capacity(), 8192);
    }
}

TEST(RunnerRequestHostile, SilentBodyChunkEndsAtTheTimeLimit) {
    Exchange x(1);
    x.start(pk('d', "PUT") + pk('o', "/") + std::string("D\xff\xff\xff", 4) + "abc");
    char buf[4096];
    // These three bytes are all that came, so this read is served without waiting; the next one
    // asks for more of the announced chunk and runs into the time limit.
    EXPECT_EQ(3, x.request.getInputStream()->read(buf, 0, 3));
    EXPECT_EQ(-1, x.request.getInputStream()->read(buf, 0, sizeof(buf)));
    EXPECT_EQ(1, x.wire.state.quit);
    EXPECT_EQ("timeout", str(x.wire.state.reason));
    // After a failure the body counts as ended, although most of the chunk never arrived.
    EXPECT_EQ(0, x.request.filter->bodyPending());
}

TEST(RunnerRequestHostile, EndlessHeaderPhaseStopsAtTheLimit) {
    LogCapture log;
    ScopedVar small(var_xas_header_size_limit, 4096);
    Exchange x;
    // Empty packets cost header bytes too, so even they run into the limit.
    std::string flood = pk('d', "GET") + pk('o', "/");
    // Each pair is two packet headers of 4 bytes without payload, so the flood is 24,000 bytes
    // against a limit of 4,096.
    for (int i = 0; i < 3000; ++i) flood += pk('H') + pk('V');
    x.wire.feed(flood);
    x.request.handleConnection();
    EXPECT_EQ(0, x.request.keepAlive);
    EXPECT_EQ(1, x.wire.state.quit);
    // At 8 bytes a pair, at most 512 headers fit within the limit. Counting only payload bytes
    // would let all 3,000 through.
    EXPECT_LE(x.request.headerCount, 4096 / 8);
    EXPECT_TRUE(log.contains("Exception: HTTP protocol headers exception"));
    EXPECT_TRUE(log.contains("XAS header phase exceeds xas_header_size_limit 4096"));
}

TEST(RunnerRequestHostile, FormBodyOverTheLimitIsNotParsed) {
    const std::string type = "application/x-www-form-urlencoded";
    const struct {
        const char* name;
        std::string packets;
        bool parsed;
        const char* codes;  // what the front end receives
    } cases[] = {
        // 100 bytes exactly: within the limit.
        {"at_limit", pk('q', type) + pk('D', "f=" + std::string(98, 'x')) + pk('Z'), true, "Z"},
        // One more, with no length announced: found while reading.
        {"over_unannounced",
         pk('q', type) + pk('D', "f=" + std::string(60, 'x')) + pk('D', std::string(39, 'x')) +
             pk('D', std::string(500, 'y')) + pk('Z'),
         false, "AZ"},
        // Announced too long: refused before a byte is read.
        {"over_announced", pk('q', type) + pk('p', "5000") + pk('D', "f=1") + pk('Z'), false, "Z"},
    };
    // The announced case has a body of just 3 bytes but is judged by its Content-Length of 5000.
    // The unannounced one reaches 62 bytes with its first chunk and 101 with its second, one over
    // the limit, so the 500-byte chunk is never read.
    ScopedVar small(var_xas_form_size_limit, 100);
    for (const auto& c : cases) {
        LogCapture log;
        Exchange x;
        x.start(pk('d', "POST") + pk('o', "/") + pk('e', "q=1") + c.packets);
        VornString_Base f, q;
        x.request.getParameter("f", f);
        x.request.getParameter("q", q);
        EXPECT_EQ("1", str(q)) << c.name;  // the query string still counts
        // Of the 100 bytes two are "f=", which leaves a value of 98. A refused form yields no
        // field at all, not a shortened one.
        EXPECT_EQ(c.parsed ? 100 - 2 : 0, f.length()) << c.name;
        EXPECT_EQ(c.parsed ? 1 : 0, x.request.keepAlive) << c.name;
        // A refused body leaves unread bytes on the connection, so it is given up instead of being
        // used for another request.
        EXPECT_EQ(c.parsed ? 0 : 1, x.wire.state.quit) << c.name;
        EXPECT_EQ(!c.parsed, log.contains("XAS form body exceeds xas_form_size_limit 100"))
            << c.name << log.text();
        // The chunks the parser consumed were acknowledged; the rest is not
        // drained: the end follows at once.
        EXPECT_EQ(c.codes, vorn_test::codes_of(x.finish())) << c.name;
    }
}

// ---------------------------------------------------------------- connection

TEST(RunnerRequest, ExchangesFollowEachOtherOnOneConnection) {
    // One wire and one state serve all three exchanges, which shows up bytes left over from one of
    // them in the next.
    vorn_test::XasWire wire;
    // The first has a body nobody reads, behind an empty first chunk; the
    // second has no URI (a failed phase) but a body all the same. Both
    // bodies must be drained, so that each next exchange starts at its own
    // first packet.
    wire.feed(pk('d', "POST") + pk('o', "/one") + pk('D', "") + pk('D', "abc") + pk('Z') +
              pk('d', "POST") + pk('D', "xyz") + pk('D', "q") + pk('Z') + pk('d', "GET") +
              pk('o', "/two") + pk('e', "n=2") + pk('Z'));
    const struct {
        const char* uri;
        int keepAlive;
    } expected[] = {{"/one", 1}, {"", 0}, {"/two", 1}};
    for (const auto& e : expected) {
        {
            // The request and the response are made anew for each exchange, while the state and
            // its connection carry over.
            RunnerRequest request(wire.state);
            RunnerResponse response(wire.state, request);
            request.response = &response;
            // The second exchange fails its header phase and clears keepAlive, yet the loop goes
            // on: what matters here is that the connection stands at the start of a packet.
            request.handleConnection();
            EXPECT_EQ(e.uri, str(request.uri));
            EXPECT_EQ(e.keepAlive, request.keepAlive) << e.uri;
            request.finishConnection();
        }
        // Runs outside the inner block, so the request and the response that refer to the state
        // are gone before it is reset.
        wire.state.resetChat();
    }
    // First exchange: no A for the empty chunk, one for "abc", then Z. Second: none for "xyz", one
    // for "q", then Z. The third has no body and sends Z alone.
    EXPECT_EQ("AZAZZ", vorn_test::codes_of(vorn_test::split_packets(wire.peer_read())));
}

}  // namespace

namespace {

TEST(RunnerRequest, VerboseLogTexts) {
    LogCapture log;
    // Set after the capture is made, because the capture puts back the value it found. The other
    // order would leave later tests verbose.
    msg_verbose = 1;  // put back by the capture
    Exchange x;
    // Many of the expected lines carry the connection's descriptor in brackets, which differs from
    // run to run.
    const int fd = x.wire.state.logFd();
    // Sends each packet code whose log line is checked below. The second D chunk is there so that
    // reading it logs a data packet and an acknowledgement.
    x.start(pk('d', "POST") + pk('o', "/x") + pk('e', "a=1") + pk('c', "HTTP/1.1") +
            pk('f', "srv") + pk('g', "80") + pk('h', "rh") + pk('i', "1.2.3.4") + pk('m', "u") +
            pk('r') + pk('t', "CERT") + pk('H', "Accept") + pk('V', "*/*") + pk('k', "kk") +
            pk('V', "vv") + pk('p', "2") + pk('q', "text/plain") + pk('u', "ngx") + pk('B', "b") +
            pk('C', "c") + pk('I', "i") + pk('L', "l") + pk('J', "123") + pk('s', "7") +
            pk('Q', "12345") + pk('D', "ab") + pk('D', "cd") + pk('Z'));
    // The response lines appear only once there is output, and those of the drain only when the
    // exchange is finished.
    x.response.getOutputStream()->write("ok", 2);
    x.finish();
    const std::string fds = "[" + std::to_string(fd) + "]";
    // Each text is looked up on its own, so neither the order of the lines nor extra lines between
    // them matter.
    for (const std::string& line : {std::string("start runner request"),
                                    fds + " start request",
                                    std::string("XASP_METHOD d method: POST"),
                                    std::string("XASP_URI o uri: /x"),
                                    std::string("XASP_QUERY_STRING e query_string: a=1"),
                                    std::string("XASP_PROTOCOL c protocol: HTTP/1.1"),
                                    std::string("XASP_SERVER_NAME f server-host: srv"),
                                    std::string("XASP_SERVER_PORT g server-port: 80"),
                                    std::string("XASP_REMOTE_HOST h rh"),
                                    std::string("XASP_REMOTE_ADDR i 1.2.3.4"),
                                    std::string("XASP_REMOTE_USER m u"),
                                    std::string("XASP_IS_SECURE r secure"),
                                    std::string("XASP_CLIENT_CERT t cert=CERT len:4"),
                                    std::string("XASP_HEADER H Accept=*/*"),
                                    std::string("XASP_VALUE k kk -> vv"),
                                    std::string("XASP_CONTENT_LENGTH p Content-Length=2"),
                                    std::string("XASP_CONTENT_LENGTH q Content-Type=text/plain"),
                                    std::string("XASP_SERVER_TYPE u server=ngx"),
                                    std::string("XASP_SAVE_SESSION B session=b"),
                                    std::string("XASP_LOAD_SESSION C session=c"),
                                    std::string("XASP_KILL_SESSION I session=i"),
                                    std::string("XASP_DUMP_SESSION L session=l"),
                                    "XASP_SESSION_SRUN J " + fds + " srun: 3",
                                    std::string("XASP_SESSION_GROUP s session_groupe=7"),
                                    std::string("XASP_? Q len=5"),
                                    std::string("XASP_DATA D post-data: 2"),
                                    fds + " complete request",
                                    std::string("end runner request"),
                                    fds + " XASP write S HTTP/1.1 200 OK",
                                    fds + " XASP write G ",
                                    fds + " > XASP_DATA d 2",
                                    fds + " > XASP_FLUSH F flush",
                                    fds + " < XASP_DATA D 2",
                                    fds + " > XASP_ACK",
                                    fds + " < XASP_END Z",
                                    fds + " > XASP_END Z",
                                    std::string("RunnerResponse::writeHeaders(2)")}) {
        EXPECT_TRUE(log.contains(line)) << line;
    }
}

TEST(RunnerRequest, VerboseLogTextsOfTheEnds) {
    LogCapture log;
    msg_verbose = 1;
    // Each of the four exchanges ends in its own way: X, P and Z in the header phase, and X in the
    // body phase. A single exchange could log only one end of the header phase.
    Exchange close_x;
    close_x.start(pk('d', "GET") + pk('o', "/") + pk('X'));
    Exchange ping_x;
    ping_x.start(pk('d', "GET") + pk('o', "/") + pk('P', "abc"));
    Exchange end_x;
    end_x.start(pk('d', "GET") + pk('o', "/") + pk('Z'));
    Exchange body_close;
    body_close.start(pk('d', "PUT") + pk('o', "/") + pk('D', "a") + pk('X'));
    // The X behind the chunk is met only while the unread body is drained, so without this call
    // the line "< XASP_CLOSE X" would be missing.
    body_close.finish();
    for (const char* line :
         {"XASP_CLOSE X close", "XASP_PING P ping: 3", "XASP_END Z len=0", "< XASP_CLOSE X"}) {
        EXPECT_TRUE(log.contains(line)) << line;
    }
}

}  // namespace
