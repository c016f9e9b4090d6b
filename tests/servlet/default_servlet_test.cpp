/*
 * Runs the servlet against an in-memory request and response and compares what it leaves there
 * with exact expected text. A test fills a FakeRequest, calls doGet or doPost, then reads the
 * recorded header calls and the page bytes from the FakeResponse; the page test first cuts the
 * bytes into lines. Values that depend on the clock are matched only by prefix or by fixed words.
 * The time text and the HTML escaping under the page are also called directly, where the input can
 * be chosen.
 */
#include "servlet/default_servlet.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "oster/timeformat.h"
#include "servlet/html_escape.h"
#include "servlet/servlet_fakes.h"

using namespace vorn;
using vorn_test::FakeRequest;
using vorn_test::FakeResponse;

namespace {

// Splits at CR LF and drops the terminators: "a\r\nb\r\n" gives a and b and leaves start at 6, the
// page size. Text after the last CR LF is not returned; it shows up as start falling short of the
// size.
std::vector<std::string> lines(const std::string& page) {
    std::vector<std::string> out;
    size_t start = 0, end;
    while ((end = page.find("\r\n", start)) != std::string::npos) {
        out.push_back(page.substr(start, end - start));
        start = end + 2;
    }
    // EXPECT and not ASSERT, because a fatal assertion returns void and cannot stand in a function
    // that returns a vector.
    EXPECT_EQ(start, page.size()) << "the page ends with an unterminated line";
    return out;
}

// Fields not set here keep the FakeRequest defaults, and the page test relies on them for the
// gb2312, HTTP/1.1 and http lines. No attributes are set, so those the page lists come from the
// servlet's side.
FakeRequest sample_request() {
    FakeRequest req;
    req.uri = "/a%20b";
    req.query = "x=1";
    req.serverName = "www.example.test";
    req.serverPort = 8080;
    req.remoteAddr = "127.0.0.2";
    req.remoteHost = "client.test";
    req.headers = {{"Host", "www.example.test"}, {"Accept", "*/*"}};
    req.parameters = {{"x", {"1"}}, {"y", {"2", "3"}}};
    req.locales = {"en-us", " fr;q=0.5"};
    return req;
}

// The request time is built from parts kept for a second; it must be the
// text of the whole pattern for every millisecond, second, zone and for a
// time of its own zone.
TEST(DefaultServletTest, RequestTimeIsTheTextOfTheWholePattern) {
    // A hex escape runs on through all following hex digits, so each one here must be followed by
    // another escape or by a character that is no hex digit, such as % or a blank.
    const TimeFormat whole(
        "%G %Y\xC4\xEA%B%d\xC8\xD5 %A %H\xCA\xB1%M\xB7\xD6%S\xC3\xEB%q\xBA\xC0\xC3\xEB "
        "\xCA\xB1\xC7\xF8%z",
        "zh_CN.gb2312");
    const char* old = getenv("TZ");
    // Copied before the first setenv, which may invalidate the pointer from getenv. Later old is
    // only tested for null, not read through.
    const std::string saved = old ? old : "";
    const struct {
        long seconds;
        int millis;
        int zone;  // seconds east of UTC, or -1 for the local zone
    } times[] = {{1797577200L, 0, -1},   {1797577200L, 7, -1},   {1797577200L, 999, -1},
                 {1797577201L, 500, -1}, {1797577200L, 123, -1}, {1797577200L, 42, 3600}};
    // The last case in UTC0 and the first in CST-8 share the second 1797577200, so text kept for a
    // second must not outlive a change of zone. In POSIX notation CST-8 lies eight hours east of
    // UTC.
    for (const char* tz : {"UTC0", "CST-8"}) {
        setenv("TZ", tz, 1);
        tzset();
        for (const auto& c : times) {
            Time t;
            t.setTime(c.seconds, c.millis);
            if (c.zone >= 0) t.setZoneOffset(c.zone);
            VornString_Base want, got;
            ASSERT_EQ(whole.format(t, want), 0);
            EXPECT_EQ(default_servlet_time_text(t, got), 0);
            EXPECT_EQ(std::string(got.c_str()), std::string(want.c_str()))
                << tz << " " << c.seconds << "." << c.millis << " zone " << c.zone;
        }
    }
    // A variable that was unset is removed again, since an empty TZ is not the same as none.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// The name comparison ignores case, so removing abc at the end also drops ABC. Of the seven
// headers set or added, the three spelled abc or ABC go and four stay in their order.
TEST(DefaultServletTest, SetsTheHeadersInOrderAndKeepsOnlyTheFourNamed) {
    FakeRequest req = sample_request();
    FakeResponse res;
    DefaultServlet servlet;
    servlet.doGet(req, res);
    ASSERT_EQ(res.calls.size(), 8u);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The value is the current time and is not compared.
    EXPECT_EQ(res.calls[0].rfind("set nowtime=", 0), 0u);
    const std::vector<std::string> rest(res.calls.begin() + 1, res.calls.end());
    EXPECT_EQ(rest, (std::vector<std::string>{
                        "add abc=aaaaaaaaaaaaaaa", "add ABC=aaaaaaaaaaaaaaa2",
                        "add abc=aaaaaaaaaaaaaaa3", "add abc1=aaaaaaaaaaaaaaa",
                        "add ABC2=aafdafaaaaaaaaaaaaa", "set fdaf=3223432", "remove abc"}));
    std::vector<std::string> names;
    for (auto& h : res.headers) names.push_back(h.first);
    EXPECT_EQ(names, (std::vector<std::string>{"nowtime", "abc1", "ABC2", "fdaf"}));
    EXPECT_EQ(res.headers[3].second, "3223432");
    // FakeResponse adds a charset only to the exact type text/html and only if an encoding is
    // already set, so a servlet relying on that must set the encoding first.
    EXPECT_EQ(res.contentType, "text/html; charset=GB2312");
    EXPECT_EQ(res.body.flushes, 0);  // the exchange sends the page, not the servlet
}

TEST(DefaultServletTest, PageReportsTheRequest) {
    FakeRequest req = sample_request();
    FakeResponse res;
    DefaultServlet servlet;
    servlet.doPost(req, res);
    const std::vector<std::string> l = lines(res.body.bytes);
    const std::vector<std::string> head = {"<html>",  "<head>", "<title>Hello World!</title>",
                                           "</head>", "<body>", "<h1>Hello World!</h1>"};
    // Guarantees at least eight lines, which the index 6 and the ranges up to begin() + 7 below
    // need.
    ASSERT_GT(l.size(), head.size() + 1);
    EXPECT_EQ(std::vector<std::string>(l.begin(), l.begin() + 6), head);
    // The time line carries the GB2312 year and time-zone words.
    EXPECT_EQ(l[6].rfind("Request time is ", 0), 0u);
    EXPECT_NE(l[6].find("\xC4\xEA"), std::string::npos) << l[6];
    EXPECT_NE(l[6].find("\xCA\xB1\xC7\xF8"), std::string::npos) << l[6];
    const std::vector<std::string> expected = {
        "Request URI is <b>/a%20b</b> <br>",
        "Request querystring is x=1 <br>",
        "Request encoding is gb2312 <br>",
        "Request protocol is HTTP/1.1 <br>",
        "Request scheme is http <br>",
        "Request ServerName is www.example.test <br>",
        "Request ServerPort is 8080 <br>",
        "Request RemoteAddr is 127.0.0.2 <br>",
        "Request RemoteHost is client.test <br>",
        "Request locale is en-us, fr;q=0.5, <br>",
        "Request attributes: <br>",
        "aaa = aaaaaaaaaa<br>",
        "bbb = bbbbbbbbbbbbbb<br>",
        "ccc = cccccccccccccc<br>",
        "Request headers: <br>",
        "Host = www.example.test<br>",
        "Accept = */*<br>",
        "Request GET/POST parameters is <br>",
        "x = 1<br>",
        "y = 2, 3<br>",
        "</body>",
        "</html>",
    };
    // Comparing the whole remainder catches extra, missing and reordered lines, not just wrong
    // ones.
    EXPECT_EQ(std::vector<std::string>(l.begin() + 7, l.end()), expected);
}

TEST(DefaultServletTest, EveryReflectedValueIsEscaped) {
    FakeRequest req;
    // Holds all five characters that the escaping replaces, and is used in names as well as in
    // values.
    const std::string attack = "<script>alert('x&y')</script>\"";
    const std::string escaped = "&lt;script&gt;alert(&#39;x&amp;y&#39;)&lt;/script&gt;&quot;";
    req.uri = "/" + attack;
    req.query = "q=" + attack;
    req.serverName = attack;
    req.remoteHost = attack;
    req.headers = {{"X-" + attack, attack}};
    req.parameters = {{"p" + attack, {attack, attack}}};
    req.attributes = {{"at" + attack, attack}};
    req.locales = {attack};
    FakeResponse res;
    DefaultServlet servlet;
    servlet.doGet(req, res);
    const std::string& page = res.body.bytes;
    EXPECT_EQ(page.find("<script"), std::string::npos) << page;
    // Holds only while the page's own markup uses no single quotes.
    EXPECT_EQ(page.find("'"), std::string::npos);
    for (const std::string& needle :
         {"Request URI is <b>/" + escaped + "</b> <br>", "Request querystring is q=" + escaped,
          "Request ServerName is " + escaped, "Request RemoteHost is " + escaped,
          "X-" + escaped + " = " + escaped + "<br>",
          "p" + escaped + " = " + escaped + ", " + escaped,
          "at" + escaped + " = " + escaped + "<br>", "Request locale is " + escaped + ","})
        EXPECT_NE(page.find(needle), std::string::npos) << needle;
}

TEST(HtmlEscapeTest, EscapesTheFiveMarkupCharactersOnly) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&#39;f"},
        {"<<", "&lt;&lt;"},
        {std::string("\xC4\xEA\0z", 4), std::string("\xC4\xEA\0z", 4)},  // bytes kept, NUL too
    };
    for (const Case& c : cases) {
        // The text already in place shows that the function appends and does not overwrite.
        VornString_Base out("pre:");
        html_escape_append(out, c.in.data(), static_cast<int32_t>(c.in.size()));
        EXPECT_EQ(std::string(out.data(), out.length()), "pre:" + c.out) << c.in;
    }
    // A null pointer with a positive length and a negative length must both leave the output as it
    // was.
    VornString_Base out("x");
    html_escape_append(out, nullptr, 5);
    html_escape_append(out, "abc", -1);
    EXPECT_EQ(std::string(out.c_str()), "x");
}

}  // namespace
