#include "servlet/default_servlet.h"

#include <cstddef>

#include "oster/timeformat.h"
#include "servlet/html_escape.h"
#include "servlet/second_text.h"

namespace vorn {

namespace {

// "%G %Y年%B%d日 %A %H时%M分%S秒%q豪秒 时区%z" in GB2312, split at the
// milliseconds: the parts before and after them stay the same for a whole
// second, so each is formatted once a second (strftime's conversions are
// independent, so the joined parts are the text of the whole pattern).
const char kTimeBefore[] =
    "%G %Y\xC4\xEA"
    "%B%d\xC8\xD5 %A %H\xCA\xB1"
    "%M\xB7\xD6"
    "%S\xC3\xEB";
const char kTimeAfter[] =
    "\xBA\xC0\xC3\xEB "
    "\xCA\xB1\xC7\xF8"
    "%z";
const char kTimeLocale[] = "zh_CN.gb2312";

// Built once (thread-safe) and only read after: loading the locale per
// request would cost more than the page.
const TimeFormat& timeBefore() {
    static const TimeFormat format(kTimeBefore, kTimeLocale);
    return format;
}
const TimeFormat& timeAfter() {
    static const TimeFormat format(kTimeAfter, kTimeLocale);
    return format;
}

// Fixed texts of the page, appended with their lengths known at compile time.
template <size_t N>
void put(VornString_Base& page, const char (&text)[N]) {
    page.append(text, static_cast<int32_t>(N - 1));
}

// One line of the page: label, the escaped value, and the line's tail
// (its "\r\n" included).
template <size_t L, size_t T>
void line(VornString_Base& page, const char (&label)[L], const VornString_Base& value,
          const char (&tail)[T]) {
    put(page, label);
    html_escape_append(page, value);
    put(page, tail);
}

// Three digits of the milliseconds.
void append_millis(VornString_Base& out, int millis) {
    out.append(static_cast<char>('0' + millis / 100 % 10));
    out.append(static_cast<char>('0' + millis / 10 % 10));
    out.append(static_cast<char>('0' + millis % 10));
}

}  // namespace

int default_servlet_time_text(const Time& time, VornString_Base& out) {
    // The two parts of the last local second, joined, and where the
    // milliseconds go between them: one look-up per request, not two.
    thread_local SecondText lastParts;
    thread_local int32_t lastSplit = 0;
    out.clear();
    const long seconds = time.getTime();
    const int millis = time.getMilliseconds();
    // Only local times are kept: a time of its own zone is formatted afresh.
    const VornString_Base* known = time.hasZone() ? nullptr : lastParts.find(seconds);
    if (!known) {
        // The parts are those of the whole second (no milliseconds, same zone).
        Time second;
        second.setTime(seconds);
        if (time.hasZone()) second.setZoneOffset(time.getZoneOffset());
        VornString_Base before, after;
        if (timeBefore().format(second, before) != 0 || timeAfter().format(second, after) != 0)
            return -1;
        if (!time.hasZone()) {
            VornString_Base joined(before);
            joined.append(after);
            lastParts.store(seconds, joined);
            lastSplit = before.length();
        }
        out.append(before);
        append_millis(out, millis);
        out.append(after);
        return 0;
    }
    out.append(known->data(), lastSplit);
    append_millis(out, millis);
    out.append(known->data() + lastSplit, known->length() - lastSplit);
    return 0;
}

DefaultServlet::~DefaultServlet() = default;

void DefaultServlet::doGet(HttpServletRequest& request, HttpServletResponse& response) {
    doPost(request, response);
}

void DefaultServlet::doPost(HttpServletRequest& request, HttpServletResponse& response) {
    VornString_Base uri;
    request.getRequestURI(uri);

    request.setAttribute("aaa", "aaaaaaaaaa");
    request.setAttribute("bbb", "bbbbbbbbbbbbbb");
    request.setAttribute("ccc", "cccccccccccccc");

    Time now;
    now.gettimeofday();

    response.setDateHeader("nowtime", now.getTime());
    response.addHeader("abc", "aaaaaaaaaaaaaaa");
    response.addHeader("ABC", "aaaaaaaaaaaaaaa2");
    response.addHeader("abc", "aaaaaaaaaaaaaaa3");
    response.addHeader("abc1", "aaaaaaaaaaaaaaa");
    response.addHeader("ABC2", "aafdafaaaaaaaaaaaaa");
    response.setIntHeader("fdaf", 3223432);
    response.removeHeader("abc");
    // The encoding first: the plain type then takes it as its charset
    // without a parse of a full content type text.
    response.setCharacterEncoding(DEFAULT_SERVLET_CHARSET);
    response.setContentType("text/html");

    VornString_Base page, value;
    page.reserve(2048);
    put(page,
        "<html>\r\n<head>\r\n<title>Hello World!</title>\r\n</head>\r\n<body>\r\n"
        "<h1>Hello World!</h1>\r\n");

    default_servlet_time_text(now, value);
    line(page, "Request time is ", value, " <br>\r\n");
    line(page, "Request URI is <b>", uri, "</b> <br>\r\n");
    request.getQueryString(value);
    line(page, "Request querystring is ", value, " <br>\r\n");
    request.getCharacterEncoding(value);
    line(page, "Request encoding is ", value, " <br>\r\n");
    request.getProtocol(value);
    line(page, "Request protocol is ", value, " <br>\r\n");
    request.getScheme(value);
    line(page, "Request scheme is ", value, " <br>\r\n");
    request.getServerName(value);
    line(page, "Request ServerName is ", value, " <br>\r\n");
    value.clear();
    vornstring_append_decimal(value, request.getServerPort());
    line(page, "Request ServerPort is ", value, " <br>\r\n");
    request.getRemoteAddr(value);
    line(page, "Request RemoteAddr is ", value, " <br>\r\n");
    request.getRemoteHost(value);
    line(page, "Request RemoteHost is ", value, " <br>\r\n");

    ServletLocaleArray locales;
    VornString_Base localeText;
    const int localeCount = request.getLocales(locales);
    for (int i = 0; i < localeCount; ++i) {
        VornString_Base one;
        locales[i].toString(one);
        localeText.append(one);
        localeText.append(',');
    }
    line(page, "Request locale is ", localeText, " <br>\r\n");

    ServletStringArray names, values;
    put(page, "Request attributes: <br>\r\n");
    const int attributeCount = request.getAttributeNames(names);
    for (int i = 0; i < attributeCount; ++i) {
        request.getAttribute(names[i], value);
        html_escape_append(page, names[i]);
        line(page, " = ", value, "<br>\r\n");
    }

    put(page, "Request headers: <br>\r\n");
    const int headerCount = request.getHeaderNames(names);
    for (int i = 0; i < headerCount; ++i) {
        request.getHeader(names[i], value);
        html_escape_append(page, names[i]);
        line(page, " = ", value, "<br>\r\n");
    }

    put(page, "Request GET/POST parameters is <br>\r\n");
    const int parameterCount = request.getParameterNames(names);
    for (int i = 0; i < parameterCount; ++i) {
        VornString_Base joined;
        const int n = request.getParameterValues(names[i], values);
        for (int j = 0; j < n; ++j) {
            if (j) put(joined, ", ");
            joined.append(values[j]);
        }
        html_escape_append(page, names[i]);
        line(page, " = ", joined, "<br>\r\n");
    }
    put(page, "</body>\r\n</html>\r\n");

    if (ServletWriter* writer = response.getWriter()) writer->write(page);
}

}  // namespace vorn
