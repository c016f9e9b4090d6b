/*
 * Checks the servlet base classes without a server: header conversions, the defaults of servlets
 * and their configuration, and the reader and writer wrappers around streams. The fakes supply raw
 * header values, record the response's header calls and keep stream bytes in memory, so a test
 * sees what the base class passed on. Date conversion uses state shared between calls, which is
 * why threads and a changing time zone are tested too. Reader and writer only borrow their stream:
 * closing the wrapper leaves the stream open.
 */
#include "servlet/servlet.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "oster/timeformat.h"
#include "servlet/servlet_fakes.h"

using namespace vorn;
using vorn_test::FakeRequest;
using vorn_test::FakeResponse;
using vorn_test::MemoryInputStream;
using vorn_test::MemoryOutputStream;

namespace {

std::string str(const VornString_Base& s) { return std::string(s.data(), s.length()); }

TEST(HttpServletRequestTest, IntHeaderParsesSignedDecimalsOnly) {
    // The whole text must be an optional sign followed by digits, with no blanks. INT_MAX and
    // INT_MIN still fit, while 2147483648 is one too many. The twenty-digit value exceeds 64 bits
    // as well, so a parser that let its sum wrap round could fail here. A result of -1 cannot be
    // told apart from a header that really holds -1.
    struct Case {
        const char* value;  // null: header absent
        int expected;
    } cases[] = {
        {"42", 42},
        {"+42", 42},
        {"-42", -42},
        {"4x2", -1},
        {"-", -1},
        {"+", -1},
        {"", -1},
        {" 42", -1},
        {"42 ", -1},
        {"0", 0},
        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
        {"2147483648", -1},
        {"99999999999999999999", -1},
        {nullptr, -1},
    };
    for (const Case& c : cases) {
        FakeRequest req;
        // Keeps an absent header apart from one with an empty value. It is stored as "X-Num" and
        // asked for as "x-num", so the lookup must ignore case.
        if (c.value) req.headers.emplace_back("X-Num", c.value);
        EXPECT_EQ(req.getIntHeader("x-num"), c.expected) << (c.value ? c.value : "(absent)");
    }
}

TEST(HttpServletRequestTest, DateHeaderReadsRfc822DatesAndRejectsTheRest) {
    FakeRequest req;
    EXPECT_EQ(req.getDateHeader("If-Modified-Since"), -1);  // absent
    req.headers.emplace_back("If-Modified-Since", "");
    EXPECT_EQ(req.getDateHeader("If-Modified-Since"), -1);  // empty

    FakeRequest dated;
    dated.headers.emplace_back("If-Modified-Since", "Fri, 18 Dec 2026 15:00:00 +0800");
    // 15:00 at +0800 is 07:00 UTC, and the result counts seconds since 1970, not milliseconds.
    EXPECT_EQ(dated.getDateHeader("if-modified-since"), 1797577200L);

    FakeRequest bad;
    bad.headers.emplace_back("If-Modified-Since", "yesterday");
    EXPECT_EQ(bad.getDateHeader("If-Modified-Since"), -1);
}

TEST(HttpServletRequestTest, DateHeaderFormatIsSharedSafelyByThreads) {
    // The first use of the shared formatter happens on several threads at once.
    std::vector<long> results(8, 0);
    // The results vector has its full size before any thread starts, and each thread writes only
    // its own element, so no lock is needed.
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&results, i] {
            FakeRequest req;
            req.headers.emplace_back("Date", "Thu, 01 Jan 1970 00:01:40 GMT");
            results[i] = req.getDateHeader("Date");
        });
    for (auto& t : threads) t.join();
    // One minute and forty seconds after the epoch is 100. The values are read only after all
    // threads have been joined.
    for (long r : results) EXPECT_EQ(r, 100);
}

TEST(HttpServletRequestTest, BaseBehavioursReadTheCgiVariablesAsHeaders) {
    FakeRequest req;
    const std::vector<std::pair<std::string, std::string>> vars = {
        {"AUTH_TYPE", "Basic"},        {"REQUEST_METHOD", "PUT"}, {"PATH_INFO", "/info"},
        {"PATH_TRANSLATED", "/srv/x"}, {"QUERY_STRING", "a=1"},   {"REMOTE_USER", "joe"},
        {"SCRIPT_NAME", "/cgi/s"},
    };
    req.headers = vars;
    typedef void (*Getter)(HttpServletRequest&, VornString_Base&);
    // Qualified calls reach the base behaviours even where the fake has its own.
    const Getter getters[] = {
        [](HttpServletRequest& r, VornString_Base& o) { r.HttpServletRequest::getAuthType(o); },
        [](HttpServletRequest& r, VornString_Base& o) { r.HttpServletRequest::getMethod(o); },
        [](HttpServletRequest& r, VornString_Base& o) { r.HttpServletRequest::getPathInfo(o); },
        [](HttpServletRequest& r, VornString_Base& o) {
            r.HttpServletRequest::getPathTranslated(o);
        },
        [](HttpServletRequest& r, VornString_Base& o) { r.HttpServletRequest::getQueryString(o); },
        [](HttpServletRequest& r, VornString_Base& o) { r.HttpServletRequest::getRemoteUser(o); },
        [](HttpServletRequest& r, VornString_Base& o) { r.HttpServletRequest::getServletPath(o); },
    };
    // The index pairs each getter with its variable, so both lists must keep the same order.
    for (size_t i = 0; i < vars.size(); ++i) {
        VornString_Base out("stale");
        getters[i](req, out);
        EXPECT_EQ(str(out), vars[i].second) << vars[i].first;
    }
    FakeRequest empty;
    VornString_Base out("stale");
    empty.getRemoteUser(out);
    EXPECT_EQ(str(out), "");  // the header lookup empties a missing value
}

TEST(HttpServletResponseTest, IntAndDateHeadersPassTheirTextOn) {
    FakeResponse res;
    res.addIntHeader("X-A", -5);
    res.setIntHeader("fdaf", 3223432);
    // INT_MIN has no positive counterpart in an int, so a conversion that simply negates the value
    // would overflow.
    res.addIntHeader("X-Min", INT_MIN);
    res.setDateHeader("nowtime", 100);
    res.addDateHeader("Expires", 1797577200L);
    ASSERT_EQ(res.calls.size(), 5u);
    EXPECT_EQ(res.calls[0], "add X-A=-5");
    EXPECT_EQ(res.calls[1], "set fdaf=3223432");
    EXPECT_EQ(res.calls[2], "add X-Min=-2147483648");
    // Only the start is compared, because the date text depends on the local time zone.
    EXPECT_EQ(res.calls[3].rfind("set nowtime=", 0), 0u);
    EXPECT_EQ(res.calls[4].rfind("add Expires=", 0), 0u);

    // The date texts read back as the same instants.
    TimeFormat rfc822("%c");
    Time t;
    // headers[3] and headers[4] are the two date headers, in the order of the calls above.
    ASSERT_EQ(rfc822.mimeParse(res.headers[3].second.c_str(), t), 0) << res.headers[3].second;
    EXPECT_EQ(t.getTime(), 100);
    ASSERT_EQ(rfc822.mimeParse(res.headers[4].second.c_str(), t), 0) << res.headers[4].second;
    EXPECT_EQ(t.getTime(), 1797577200L);
}

// Date texts of one second are kept between calls: a TZ changed within the
// second must still show, and each text is the one the format gives.
TEST(HttpServletResponseTest, DateHeadersFollowAZoneChangedWithinTheSecond) {
    // A later setenv may invalidate the pointer from getenv, so the value is copied at once. After
    // that, old only tells whether TZ was set at all.
    const char* old = getenv("TZ");
    const std::string saved = old ? old : "";
    const TimeFormat rfc822("%c");
    // In POSIX notation "CST-8" lies eight hours east of UTC, hence +0800. All three passes format
    // the same second, so text kept by second alone would show the previous zone. The return to
    // UTC0 checks the change in the other direction.
    for (const char* tz : {"UTC0", "CST-8", "UTC0"}) {
        setenv("TZ", tz, 1);
        // Makes the C library read the changed TZ.
        tzset();
        Time t;
        t.setTime(1797577200L);
        VornString_Base want;
        // The expected text comes from a separate formatter in the same zone, not from the header
        // code under test.
        ASSERT_EQ(rfc822.mimeFormat(t, want), 0);
        // The first round follows a zone change; the second repeats the call with nothing changed,
        // where kept text may be used again.
        for (int round = 0; round < 2; ++round) {
            FakeResponse res;
            res.setDateHeader("Date-A", 1797577200L);
            ASSERT_EQ(res.headers.size(), 1u) << tz;
            EXPECT_EQ(res.headers[0].second, want.c_str()) << tz << " round " << round;
        }
        EXPECT_NE(std::string(want.c_str()).find(tz[0] == 'U' ? "+0000" : "+0800"),
                  std::string::npos)
            << want.c_str();
    }
    // An empty TZ is not the same as an unset one, so a variable that was absent is removed again.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// Overrides only the HTTP service: the container's doGet must reach it.
class ServiceOnly : public HttpServlet {
  public:
    int calls = 0;
    using HttpServlet::service;
    // This override would hide the inherited generic overload. The using line above keeps it
    // visible, or the call with plain references below would not compile.
    void service(HttpServletRequest&, HttpServletResponse&) override { ++calls; }
};

TEST(HttpServletTest, DefaultDoGetAndDoPostReachTheHttpService) {
    ServiceOnly servlet;
    FakeRequest req;
    FakeResponse res;
    servlet.doGet(req, res);
    servlet.doPost(req, res);
    // One call from doGet and one from doPost. The five methods that follow must leave the count
    // at 2.
    EXPECT_EQ(servlet.calls, 2);
    servlet.doHead(req, res);
    servlet.doPut(req, res);
    servlet.doDelete(req, res);
    servlet.doOptions(req, res);
    servlet.doTrace(req, res);
    // References of the base types make the compiler choose the generic overload, although the
    // objects are the HTTP fakes.
    ServletRequest& plainReq = req;
    ServletResponse& plainRes = res;
    servlet.service(plainReq, plainRes);  // the generic service does nothing
    EXPECT_EQ(servlet.calls, 2);
    EXPECT_EQ(servlet.getLastModified(req), -1);
    EXPECT_EQ(res.outputRequested, 0);
    EXPECT_TRUE(res.calls.empty());
}

TEST(GenericServletTest, KeepsItsConfigAndIgnoresInit) {
    XServletConfig first(nullptr), second(nullptr);
    GenericServlet servlet(&first);
    // The config given to the constructor stays; init does not replace it.
    servlet.init(second);
    EXPECT_EQ(servlet.getServletConfig(), &first);
    VornString_Base info("stale");
    // Clears its output, unlike the XServletConfig getters tested below, which leave theirs as it
    // was.
    servlet.getServletInfo(info);
    EXPECT_TRUE(info.empty());
}

// Only its address matters here; the dispatcher method exists because the base class demands it.
class NullContext : public ServletContext {
  public:
    std::unique_ptr<RequestDispatcher> getRequestDispatcher(const VornString_Base&) override {
        return nullptr;
    }
};

TEST(XServletConfigTest, KnowsItsContextOnly) {
    NullContext ctx;
    XServletConfig config(&ctx);
    EXPECT_EQ(config.getServletContext(), &ctx);
    VornString_Base out("kept");
    config.getServletName(out);
    EXPECT_EQ(str(out), "kept");
    config.getInitParameter("x", out);
    EXPECT_EQ(str(out), "kept");
    ServletStringArray names(2);
    EXPECT_EQ(config.getInitParameterNames(names), 0);
}

TEST(ServletWriterTest, WritesEveryFormAndCutsToTheGivenText) {
    MemoryOutputStream out;
    ServletWriter w(&out);
    VornString_Base s("string");
    Writer& self = w.write('a');
    EXPECT_EQ(&self, &w);
    EXPECT_EQ(&w.write(static_cast<const char*>(nullptr)), &w);  // null text: nothing
    // With two arguments the number is a count, with three they are offset and count: "ef" from
    // the second call, "jkl" from the third.
    w.write("bcd").write("efgh", 2).write("ijklm", 1, 3);
    w.write(s).write(s, 3).write(s, 2, 3);
    w.write(s, 4, 100);  // cut to the two characters after the offset
    w.write(s, 7, 1);    // offset past the end: nothing
    w.write(s, -1, 2);   // negative offset: nothing
    w.write("xy", -1);   // negative count: nothing
    // The pieces are a, bcd, ef, jkl, string, str, rin and ng, 23 characters in all, which tellp
    // must report too.
    EXPECT_EQ(out.bytes, "abcdefjklstringstrrinng");
    EXPECT_EQ(w.tellp(), static_cast<long>(out.bytes.size()));

    EXPECT_EQ(w.flush(), 0);
    EXPECT_EQ(out.flushes, 1);
    w.close();
    EXPECT_TRUE(w.isClosed());
    EXPECT_FALSE(out.isClosed());  // the stream stays open and unflushed
    // Still the one explicit flush from above, so close added none.
    EXPECT_EQ(out.flushes, 1);

    // Without a stream, writes are dropped, flush reports -1 and the position stays 0.
    ServletWriter none(nullptr);
    none.write("x");
    EXPECT_EQ(none.flush(), -1);
    EXPECT_EQ(none.tellp(), 0);
}

TEST(ServletReaderTest, ReadsThroughTheStreamAndClosesOnlyItself) {
    MemoryInputStream in("hello, world");
    ServletReader r(&in);
    EXPECT_EQ(r.read(), 'h');
    char buf[8] = {};
    EXPECT_EQ(r.read(buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "el");
    // Fills buf[1] to buf[3] and leaves buf[0] alone, since the first number is an offset into the
    // buffer.
    EXPECT_EQ(r.read(buf, 1, 3), 3);
    EXPECT_EQ(std::string(buf + 1, 3), "lo,");
    EXPECT_EQ(r.skip(1), 1);
    VornString_Base s;
    EXPECT_EQ(r.read(s, 3), 3);  // the base's string form stays reachable
    EXPECT_EQ(str(s), "wor");
    // The position is the stream's own, so both must agree after any mix of reads and skips.
    EXPECT_EQ(r.tellp(), in.tellp());
    EXPECT_EQ(r.markSupported(), 0);
    EXPECT_EQ(r.mark(10), 0);

    r.close();
    EXPECT_TRUE(r.isClosed());
    EXPECT_EQ(r.ready(), 1);    // follows the stream, which is still open
    // The next character after "wor" is still in the stream, so the reader had not read ahead.
    EXPECT_EQ(in.read(), 'l');  // another holder still reads the stream
    in.close();
    EXPECT_EQ(r.ready(), 0);

    // A reader without a stream reports end of input and is not ready.
    ServletReader none(nullptr);
    EXPECT_EQ(none.read(), -1);
    EXPECT_EQ(none.ready(), 0);
}

}  // namespace
