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
Seen seen;

// Sets nothing and never asks for a stream.
class SilentServlet : public HttpServlet {
  public:
    using HttpServlet::HttpServlet;
    void doGet(HttpServletRequest& request, HttpServletResponse&) override {
        ++seen.calls;
        VornString_Base v;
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
        response.getWriter()->write("no such page\r\n");
    }
};

class ThrowingServlet : public HttpServlet {
  public:
    using HttpServlet::HttpServlet;
    void doGet(HttpServletRequest&, HttpServletResponse& response) override {
        ++seen.calls;
        response.getWriter()->write("partial");
        throw std::runtime_error("servlet failed");
    }
};

template <class S>
std::unique_ptr<Servlet> make(ServletConfig& config) {
    return std::unique_ptr<Servlet>(new S(&config));
}

const servlet_handler test_handlers[] = {
    {"silent", make<SilentServlet>},
    {"notfound", make<NotFoundServlet>},
    {"thrower", make<ThrowingServlet>},
    {nullptr, nullptr},
};
servlet_module test_module = SERVLET_MODULE_RECORD("dispatch-tests", test_handlers);

class XASServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        servlet_registry_reset_for_testing();
        ASSERT_EQ(servlet_register_module(&test_module), 0);
        ASSERT_EQ(servlet_map_path("/silent", "silent"), 0);
        ASSERT_EQ(servlet_map_path("/missing", "notfound"), 0);
        ASSERT_EQ(servlet_map_path("/throw", "thrower"), 0);
        seen = Seen();
        wire.state.initState(nullptr, "xasd");
    }
    void TearDown() override { servlet_registry_reset_for_testing(); }

    // One exchange as the chat loop runs it: dispatch, then resetChat.
    std::vector<Packet> exchange(const std::string& packets) {
        if (!packets.empty()) wire.feed(packets);
        protocol.dispatchRequest();
        std::vector<Packet> out = split_packets(wire.peer_read());
        quitAfter = wire.state.quit;
        wire.state.resetChat();
        return out;
    }
    static std::string get(const std::string& uri, const std::string& protocol = "HTTP/1.1") {
        return pk('d', "GET") + pk('o', uri) + pk('c', protocol) + pk('Z');
    }
    static std::vector<std::pair<std::string, std::string>> headers(const std::vector<Packet>& p) {
        std::vector<std::pair<std::string, std::string>> out;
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
    XASServerProtocol protocol{&wire.state};
    int quitAfter = 0;
};

TEST_F(XASServerTest, ServletWithoutOutputGivesOnlyTheEnd) {
    const std::vector<Packet> out = exchange(get("/silent"));
    EXPECT_EQ(codes_of(out), "Z");
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(quitAfter, 0);
}

TEST_F(XASServerTest, NotFoundWithOneLine) {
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
    EXPECT_EQ(codes_of(exchange("")), "Z");
    EXPECT_EQ(codes_of(exchange("")), "Z");
    EXPECT_EQ(seen.calls, 2);
    EXPECT_EQ(seen.attributeBefore, (std::vector<std::string>{"", ""}));
    EXPECT_EQ(seen.methods, (std::vector<std::string>{"GET", "POST"}));
}

TEST_F(XASServerTest, PingCutsTheHeaderPhaseButTheExchangeEnds) {
    LogCapture log;
    const std::vector<Packet> out =
        exchange(pk('d', "GET") + pk('o', "/silent") + pk('P') + pk('H', "X") + pk('V', "y"));
    EXPECT_EQ(codes_of(out), "Z");
    EXPECT_EQ(seen.calls, 1);
    EXPECT_NE(log.text().find("Exception: HTTP protocol headers exception"), std::string::npos)
        << log.text();
    // The packets after the cut cannot be trusted to start an exchange.
    EXPECT_EQ(quitAfter, 1);
}

TEST_F(XASServerTest, CloseEndsTheConversationAfterTheExchange) {
    const std::vector<Packet> out = exchange(pk('d', "GET") + pk('o', "/silent") + pk('X'));
    EXPECT_EQ(codes_of(out), "Z");
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(quitAfter, 1);
}

TEST_F(XASServerTest, LostConnectionBeforeARequestReachesNoServlet) {
    LogCapture log;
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
    EXPECT_EQ(h[5].second, std::to_string(page.size()));
    EXPECT_EQ(codes_of(out).substr(codes_of(out).size() - 2), "FZ");
    EXPECT_NE(page.find("Request URI is <b>/any/where</b> <br>\r\n"), std::string::npos) << page;
    EXPECT_NE(page.find("x = 1<br>\r\n"), std::string::npos) << page;
    EXPECT_NE(page.find("q = &lt;script&gt;alert(1)&lt;/script&gt;<br>\r\n"), std::string::npos)
        << page;
    EXPECT_NE(page.find("Accept = */*<br>\r\n"), std::string::npos) << page;
    EXPECT_EQ(page.find("<script"), std::string::npos);
}

TEST_F(XASServerTest, ThrowingServletStillSendsItsOutputAndTheEnd) {
    wire.feed(pk('d', "POST") + pk('o', "/throw") + pk('D', "abc") + pk('D', "def") + pk('Z'));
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
    XAS_COMMAND* found = reinterpret_cast<XAS_COMMAND*>(&commands);
    EXPECT_EQ(commands.queryDefaultCommand("XCMP"), 0);
    EXPECT_EQ(commands.queryXASCommand("XCMP", &found), 0);
    EXPECT_EQ(found, reinterpret_cast<XAS_COMMAND*>(&commands));  // unchanged
}

}  // namespace
