#include "servlet/default_servlet.h"

#include <cstdio>
#include <initializer_list>

#include "oster/timeformat.h"
#include "servlet/html_escape.h"

namespace vorn {

namespace {

// "%G %Y年%B%d日 %A %H时%M分%S秒%q豪秒 时区%z" in GB2312.
const char kTimePattern[] =
    "%G %Y\xC4\xEA"
    "%B%d\xC8\xD5 %A %H\xCA\xB1"
    "%M\xB7\xD6"
    "%S\xC3\xEB"
    "%q\xBA\xC0\xC3\xEB "
    "\xCA\xB1\xC7\xF8"
    "%z";

// Built once (thread-safe) and only read after: loading the locale per
// request would cost more than the page.
const TimeFormat& pageTimeFormat() {
    static const TimeFormat format(kTimePattern, "zh_CN.gb2312");
    return format;
}

// One line of the page: label, the escaped value, and the line's tail.
void line(VornString_Base& page, const char* label, const VornString_Base& value,
          const char* tail) {
    page.append(label);
    html_escape_append(page, value);
    page.append(tail);
    page.append("\r\n");
}

void fixed(VornString_Base& page, const char* text) {
    page.append(text);
    page.append("\r\n");
}

}  // namespace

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
    for (const char* text : {"<html>", "<head>", "<title>Hello World!</title>", "</head>", "<body>",
                             "<h1>Hello World!</h1>"})
        fixed(page, text);

    pageTimeFormat().format(now, value);
    line(page, "Request time is ", value, " <br>");
    line(page, "Request URI is <b>", uri, "</b> <br>");
    request.getQueryString(value);
    line(page, "Request querystring is ", value, " <br>");
    request.getCharacterEncoding(value);
    line(page, "Request encoding is ", value, " <br>");
    request.getProtocol(value);
    line(page, "Request protocol is ", value, " <br>");
    request.getScheme(value);
    line(page, "Request scheme is ", value, " <br>");
    request.getServerName(value);
    line(page, "Request ServerName is ", value, " <br>");
    char port[16];
    std::snprintf(port, sizeof port, "%d", request.getServerPort());
    line(page, "Request ServerPort is ", port, " <br>");
    request.getRemoteAddr(value);
    line(page, "Request RemoteAddr is ", value, " <br>");
    request.getRemoteHost(value);
    line(page, "Request RemoteHost is ", value, " <br>");

    ServletLocaleArray locales;
    VornString_Base localeText;
    const int localeCount = request.getLocales(locales);
    for (int i = 0; i < localeCount; ++i) {
        VornString_Base one;
        locales[i].toString(one);
        localeText.append(one);
        localeText.append(",");
    }
    line(page, "Request locale is ", localeText, " <br>");

    ServletStringArray names, values;
    fixed(page, "Request attributes: <br>");
    const int attributeCount = request.getAttributeNames(names);
    for (int i = 0; i < attributeCount; ++i) {
        request.getAttribute(names[i], value);
        html_escape_append(page, names[i]);
        line(page, " = ", value, "<br>");
    }

    fixed(page, "Request headers: <br>");
    const int headerCount = request.getHeaderNames(names);
    for (int i = 0; i < headerCount; ++i) {
        request.getHeader(names[i], value);
        html_escape_append(page, names[i]);
        line(page, " = ", value, "<br>");
    }

    fixed(page, "Request GET/POST parameters is <br>");
    const int parameterCount = request.getParameterNames(names);
    for (int i = 0; i < parameterCount; ++i) {
        VornString_Base joined;
        const int n = request.getParameterValues(names[i], values);
        for (int j = 0; j < n; ++j) {
            if (j) joined.append(", ");
            joined.append(values[j]);
        }
        html_escape_append(page, names[i]);
        line(page, " = ", joined, "<br>");
    }
    fixed(page, "</body>");
    fixed(page, "</html>");

    if (ServletWriter* writer = response.getWriter()) writer->write(page);
}

}  // namespace vorn
