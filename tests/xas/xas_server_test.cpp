/*
 * Feeds hand-written packets into a XasWire, lets dispatchRequest run the servlet mapped to the
 * URI, and compares the packets that come back. The servlets are registered and mapped anew for
 * each fixture test, and report what they saw through one shared record that SetUp clears. The
 * exchange helper follows each dispatch with resetChat, so repeated calls on one wire act as
 * successive requests on one connection. Much of the checking is about what must not carry over
 * between such requests, and about when the connection has to end.
 */
#include "xas/xas_server.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "servlet/servlet_server.h"
#include "xas_wire.h"

using namespace vorn;
using vorn_test::codes_of;
using vorn_test::LogCapture;
using vorn_test::Packet;
using vorn_test::pk;
using vorn_test::split_packets;
using vorn_test::XasWire;

namespace {

std::string str(const VornString_Base& s) { return std::string(s.data(), s.length()); }

// What the test servlets saw of their requests.
struct Seen {
    int calls = 0;
    std::vector<std::string> attributeBefore;  // value of "mark" before setting it
    std::vector<std::string> methods;
};
// Global because the registry creates the servlets through their factories, so a test holds no
// pointer to them. It needs no lock: dispatchRequest runs the servlet on the test's own thread.
Seen seen;

// Sets nothing and never asks for a stream.
class SilentServlet : public HttpServlet {
  public:
    using HttpServlet::HttpServlet;
    // Reached for POST as well as GET in these tests, which is why the method is recorded too.
    void doGet(HttpServletRequest& request, HttpServletResponse&) override {
        ++seen.calls;
        VornString_Base v;
        // Must come before the attribute is set below: a value left by an earlier exchange would
        // show up as "set", while a missing attribute leaves v empty.
        request.getAttribute("mark", v);
        seen.attributeBefore.push_back(str(v));
        request.setAttribute("mark", "set");
        request.getMethod(v);
        seen.methods.push_back(str(v));
    }
};

class NotFoundServlet : public HttpServlet {
  public:
    using HttpServlet::HttpServlet;
    void doGet(HttpServletRequest&, HttpServletResponse& response) override {
        ++seen.calls;
        response.setStatus(404);
        // Twelve characters plus CR and LF make the 14 bytes that the test expects as
        // Content-Length.
        response.getWriter()->write("no such page\r\n");
    }
};

class ThrowingServlet : public HttpServlet {
  public:
    using HttpServlet::HttpServlet;
    void doGet(HttpServletRequest&, HttpServletResponse& response) override {
        ++seen.calls;
        // Written before the throw so that there is pending output, which must still reach the
        // front end when the servlet fails.
        response.getWriter()->write("partial");
        throw std::runtime_error("servlet failed");
    }
};

// Leaves every fact of its request and response changed: many attributes
// (so the attribute table grows), the body half read, response headers,
// encoding, type, length and status.
class DirtyServlet : public HttpServlet {
  public:
    using HttpServlet::HttpServlet;
    void doGet(HttpServletRequest& request, HttpServletResponse& response) override {
        ++seen.calls;
        for (int i = 0; i < 400; ++i) request.setAttribute(("a" + std::to_string(i)).c_str(), "v");
        VornString_Base v;
        // The values read from here on are dropped; the calls matter for what they may leave
        // behind in the request.
        request.getParameter("p", v);
        Locale locale;
        request.getLocale(locale);
        request.setCharacterEncoding("UTF-8");
        char part[3];
        request.getInputStream()->read(part, 3);
        response.setStatus(404);
        response.setCharacterEncoding("UTF-8");
        response.setContentType("text/plain; charset=UTF-8");
        // Matches the five bytes of "dirty" written at the end.
        response.setContentLength(5);
        response.addHeader("X-Left", "1");
        response.setHeader("X-Other", "2");
        response.getWriter()->write("dirty");
    }
};

// Writes what it sees of its request and response.
class ProbeServlet : public HttpServlet {
  public:
    using HttpServlet::HttpServlet;
    void doGet(HttpServletRequest& request, HttpServletResponse& response) override {
        ++seen.calls;
        std::string out;
        VornString_Base v;
        auto text = [&](const char* label, const VornString_Base& value) {
            out += std::string(label) + "=" + str(value) + "\n";
        };
        // Takes the names by reference, so they are filled by the time the body runs, whatever
        // order the arguments are evaluated in. A count of -1 skips the loop and prints as
        // "attributes=-1".
        auto list = [&](const char* label, int n, const ServletStringArray& names) {
            out += std::string(label) + "=" + std::to_string(n);
            for (int i = 0; i < n; ++i) out += " " + str(names[i]);
            out += "\n";
        };
        // The comma operator runs the getter before text reads v, so one variable can serve all
        // the lines.
        request.getMethod(v), text("method", v);
        request.getRequestURI(v), text("uri", v);
        request.getQueryString(v), text("query", v);
        request.getProtocol(v), text("protocol", v);
        request.getScheme(v), text("scheme", v);
        request.getServerName(v), text("server", v);
        out += "port=" + std::to_string(request.getServerPort()) + "\n";
        request.getRemoteAddr(v), text("addr", v);
        request.getRemoteHost(v), text("host", v);
        request.getCharacterEncoding(v), text("encoding", v);
        request.getContentType(v), text("type", v);
        out += "length=" + std::to_string(request.getContentLength()) + "\n";
        ServletStringArray names;
        list("headers", request.getHeaderNames(names), names);
        list("attributes", request.getAttributeNames(names), names);
        list("parameters", request.getParameterNames(names), names);
        ServletLocaleArray locales;
        out += "locales=" + std::to_string(request.getLocales(locales)) + "\n";
        response.getCharacterEncoding(v), text("out-encoding", v);
        response.getContentType(v), text("out-type", v);
        for (const char* h : {"X-Left", "X-Other", "Content-Length"})
            out += std::string(h) + "=" + std::to_string(response.containsHeader(h)) + "\n";
        // Written last, so that the response's encoding, type and headers are recorded before any
        // output could affect them.
        response.getWriter()->write(out.c_str());
    }
};

template <class S>
std::unique_ptr<Servlet> make(ServletConfig& config) {
    // One factory for all the test servlets; the table below names an instance of it for each
    // handler and ends with an entry of null pointers.
    return std::unique_ptr<Servlet>(new S(&config));
}

const servlet_handler test_handlers[] = {
    {"silent", make<SilentServlet>},    {"notfound", make<NotFoundServlet>},
    {"thrower", make<ThrowingServlet>}, {"dirty", make<DirtyServlet>},
    {"probe", make<ProbeServlet>},      {nullptr, nullptr},
};
servlet_module test_module = SERVLET_MODULE_RECORD("dispatch-tests", test_handlers);

class XASServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Clears the registry before registering, and the module goes in before the mappings that
        // refer to its handlers by name. TearDown clears it again so that other suites do not meet
        // these paths.
        servlet_registry_reset_for_testing();
        ASSERT_EQ(servlet_register_module(&test_module), 0);
        ASSERT_EQ(servlet_map_path("/silent", "silent"), 0);
        ASSERT_EQ(servlet_map_path("/missing", "notfound"), 0);
        ASSERT_EQ(servlet_map_path("/throw", "thrower"), 0);
        ASSERT_EQ(servlet_map_path("/dirty", "dirty"), 0);
        ASSERT_EQ(servlet_map_path("/probe", "probe"), 0);
        seen = Seen();
        wire.state.initState(nullptr, "xasd");
    }
    void TearDown() override { servlet_registry_reset_for_testing(); }

    // One exchange as the chat loop runs it: dispatch, then resetChat.
    std::vector<Packet> exchange(const std::string& packets) {
        // An empty argument dispatches whatever is already on the wire, which is how a test runs
        // requests that were fed together.
        if (!packets.empty()) wire.feed(packets);
        protocol.dispatchRequest();
        std::vector<Packet> out = split_packets(wire.peer_read());
        // Copied before resetChat, so that tests see the value the dispatch itself left.
        quitAfter = wire.state.quit;
        wire.state.resetChat();
        return out;
    }
    static std::string get(const std::string& uri, const std::string& protocol = "HTTP/1.1") {
        return pk('d', "GET") + pk('o', uri) + pk('c', protocol) + pk('Z');
    }
    static std::vector<std::pair<std::string, std::string>> headers(const std::vector<Packet>& p) {
        std::vector<std::pair<std::string, std::string>> out;
        // Written as i + 1 < size because size() - 1 would wrap around for an empty list. A pair
        // counts just when the V directly follows its H.
        for (size_t i = 0; i + 1 < p.size(); ++i)
            if (p[i].code == 'H' && p[i + 1].code == 'V')
                out.emplace_back(p[i].payload, p[i + 1].payload);
        return out;
    }
    static std::string body(const std::vector<Packet>& p) {
        std::string out;
        for (const Packet& k : p)
            if (k.code == 'D') out += k.payload;
        return out;
    }

    XasWire wire;
    // Holds a pointer to the state inside wire, so wire has to stay declared before it: members
    // are built in that order and destroyed in reverse.
    XASServerProtocol protocol{&wire.state};
    int quitAfter = 0;
};

TEST_F(XASServerTest, ServletWithoutOutputGivesOnlyTheEnd) {
    const std::vector<Packet> out = exchange(get("/silent"));
    // No status line or headers are made up for a servlet that produced nothing; the end packet
    // alone completes the exchange.
    EXPECT_EQ(codes_of(out), "Z");
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(quitAfter, 0);
}

TEST_F(XASServerTest, NotFoundWithOneLine) {
    // The mapping is for "/missing", so this also shows that a path below a mapped one reaches the
    // same servlet.
    const std::vector<Packet> out = exchange(get("/missing/page"));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].code, 'S');
    EXPECT_EQ(out[0].payload, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(codes_of(out), "SHVHVGDFZ");
    const auto h = headers(out);
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0], std::make_pair(std::string("Content-Type"), std::string("text/html")));
    EXPECT_EQ(h[1], std::make_pair(std::string("Content-Length"), std::string("14")));
    EXPECT_EQ(body(out), "no such page\r\n");
}

TEST_F(XASServerTest, EachExchangeOnAConnectionGetsFreshObjects) {
    // Both requests are on the wire before the first dispatch.
    wire.feed(get("/silent") + pk('d', "POST") + pk('o', "/silent") + pk('Z'));
    // Both calls feed nothing. The second one succeeds only if the first dispatch stops at its own
    // Z and resetChat keeps the bytes of the next request.
    EXPECT_EQ(codes_of(exchange("")), "Z");
    EXPECT_EQ(codes_of(exchange("")), "Z");
    EXPECT_EQ(seen.calls, 2);
    EXPECT_EQ(seen.attributeBefore, (std::vector<std::string>{"", ""}));
    EXPECT_EQ(seen.methods, (std::vector<std::string>{"GET", "POST"}));
}

// The runner objects serve every exchange of a connection: after an
// exchange that changed every fact, the next one sees (and sends) exactly
// what it would on a connection of its own.
TEST_F(XASServerTest, AnExchangeAfterAnotherIsAnsweredAsOnANewConnection) {
    // Sets many request facts the probe prints, such as query, protocol, server and remote host,
    // so that one left behind would change its answer. The body "p=hello&z=12" has the announced
    // 12 bytes.
    const std::string dirty =
        pk('d', "POST") + pk('o', "/dirty") + pk('e', "q=1&r=2") + pk('c', "HTTP/1.1") +
        pk('f', "example.org") + pk('g', "8443") + pk('h', "client") + pk('i', "10.0.0.9") +
        pk('m', "someone") + pk('r') + pk('H', "Accept-Language") + pk('V', "en-us, fr") +
        pk('H', "X-In") + pk('V', "a") + pk('q', "application/x-www-form-urlencoded") +
        pk('p', "12") + pk('D', "p=hello&z=12");
    const std::string probe = pk('d', "GET") + pk('o', "/probe") + pk('Z');

    std::vector<Packet> first = exchange(dirty + pk('Z'));
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0].payload, "HTTP/1.1 404 Not Found");
    ASSERT_EQ(quitAfter, 0);
    const std::vector<Packet> after = exchange(probe);

    // A second, unused wire gives the reference answer. Comparing with it avoids writing out the
    // defaults of every getter here.
    XasWire other;
    other.state.initState(nullptr, "xasd");
    XASServerProtocol fresh(&other.state);
    other.feed(probe);
    fresh.dispatchRequest();
    const std::vector<Packet> alone = split_packets(other.peer_read());

    EXPECT_EQ(codes_of(after), codes_of(alone));
    EXPECT_EQ(headers(after), headers(alone));
    EXPECT_EQ(body(after), body(alone));
    // The probe saw the facts of a bare request, not those left behind.
    EXPECT_NE(body(alone).find("attributes=-1\n"), std::string::npos) << body(alone);
    EXPECT_NE(body(alone).find("protocol=\n"), std::string::npos) << body(alone);
    // One call of the dirty servlet and two of the probe, one on each wire.
    EXPECT_EQ(seen.calls, 3);
}

TEST_F(XASServerTest, PingCutsTheHeaderPhaseButTheExchangeEnds) {
    LogCapture log;
    const std::vector<Packet> out =
        exchange(pk('d', "GET") + pk('o', "/silent") + pk('P') + pk('H', "X") + pk('V', "y"));
    // The servlet still runs with the facts read before the P, and the front end still gets its
    // end packet.
    EXPECT_EQ(codes_of(out), "Z");
    EXPECT_EQ(seen.calls, 1);
    EXPECT_NE(log.text().find("Exception: HTTP protocol headers exception"), std::string::npos)
        << log.text();
    // The packets after the cut cannot be trusted to start an exchange.
    EXPECT_EQ(quitAfter, 1);
}

TEST_F(XASServerTest, CloseEndsTheConversationAfterTheExchange) {
    // X ends the header phase just as Z does and the answer is the same; the difference is that
    // quit is set.
    const std::vector<Packet> out = exchange(pk('d', "GET") + pk('o', "/silent") + pk('X'));
    EXPECT_EQ(codes_of(out), "Z");
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(quitAfter, 1);
}

TEST_F(XASServerTest, LostConnectionBeforeARequestReachesNoServlet) {
    LogCapture log;
    // Closed before anything is sent, so the dispatch finds no request. It must not run a servlet
    // on an empty one, nor answer with an end packet.
    wire.close_peer();
    const std::vector<Packet> out = exchange("");
    EXPECT_TRUE(out.empty()) << codes_of(out);
    EXPECT_EQ(seen.calls, 0);
    EXPECT_EQ(quitAfter, 1);
}

TEST_F(XASServerTest, DefaultServletHeadAndEscapedPage) {
    const std::vector<Packet> out =
        exchange(pk('d', "GET") + pk('o', "/any/where") +
                 pk('e', "x=1&q=%3Cscript%3Ealert(1)%3C/script%3E") + pk('c', "HTTP/1.1") +
                 pk('H', "Accept") + pk('V', "*/*") + pk('Z'));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].payload, "HTTP/1.1 200 OK");
    std::vector<std::string> names;
    for (const auto& h : headers(out)) names.push_back(h.first);
    EXPECT_EQ(names, (std::vector<std::string>{"nowtime", "abc1", "ABC2", "fdaf", "Content-Type",
                                               "Content-Length"}));
    const auto h = headers(out);
    EXPECT_EQ(h[3].second, "3223432");
    EXPECT_EQ(h[4].second, "text/html; charset=GB2312");
    const std::string page = body(out);
    // The announced length is compared with the bytes that arrived, so the check holds when the
    // text of the page changes.
    EXPECT_EQ(h[5].second, std::to_string(page.size()));
    EXPECT_EQ(codes_of(out).substr(codes_of(out).size() - 2), "FZ");
    EXPECT_NE(page.find("Request URI is <b>/any/where</b> <br>\r\n"), std::string::npos) << page;
    EXPECT_NE(page.find("x = 1<br>\r\n"), std::string::npos) << page;
    // The %3C of the query is first decoded to < and then written as &lt;, so the page shows the
    // tag as text.
    EXPECT_NE(page.find("q = &lt;script&gt;alert(1)&lt;/script&gt;<br>\r\n"), std::string::npos)
        << page;
    EXPECT_NE(page.find("Accept = */*<br>\r\n"), std::string::npos) << page;
    EXPECT_EQ(page.find("<script"), std::string::npos);
}

TEST_F(XASServerTest, ThrowingServletStillSendsItsOutputAndTheEnd) {
    wire.feed(pk('d', "POST") + pk('o', "/throw") + pk('D', "abc") + pk('D', "def") + pk('Z'));
    // Called directly instead of through exchange(), because the exception would leave that helper
    // before it read the wire.
    EXPECT_THROW(protocol.dispatchRequest(), std::runtime_error);
    const std::vector<Packet> out = split_packets(wire.peer_read());
    // The head and body went out before the unread body was drained (one
    // acknowledgement, for the second chunk), then the end.
    EXPECT_EQ(codes_of(out), "SHVHVGDFAZ");
    EXPECT_EQ(body(out), "partial");
    EXPECT_EQ(seen.calls, 1);
}

TEST(XASServerCommandsTest, KnowNoCommand) {
    XASServerCommands commands;
    // A recognizable value that is not null, made from the address of an unrelated object. It is
    // compared and not dereferenced, so it need not point to a real XAS_COMMAND.
    XAS_COMMAND* found = reinterpret_cast<XAS_COMMAND*>(&commands);
    EXPECT_EQ(commands.queryDefaultCommand("XCMP"), 0);
    EXPECT_EQ(commands.queryXASCommand("XCMP", &found), 0);
    EXPECT_EQ(found, reinterpret_cast<XAS_COMMAND*>(&commands));  // unchanged
}

}  // namespace
