// DefaultServlet: the demonstration servlet of the built-in handler
// "default-handler", which serves every request no mapping claims. It sets
// a few response headers and writes a page that reports what the request
// carried. The page's fixed texts are GB2312 and the content type says so;
// every reflected request value is HTML-escaped, so a link cannot put
// markup or script into the page.
#ifndef VORN_SERVLET_DEFAULT_SERVLET_H
#define VORN_SERVLET_DEFAULT_SERVLET_H

#include "oster/timeformat.h"
#include "servlet/servlet.h"

namespace vorn {

// The charset of the page, announced in its content type
// ("text/html; charset=GB2312").
#define DEFAULT_SERVLET_CHARSET "GB2312"

// The page's request time: "%G %Y年%B%d日 %A %H时%M分%S秒%q豪秒 时区%z" (the
// pattern in GB2312, %q the three digits of the milliseconds) in the
// zh_CN.gb2312 locale and the local zone. 0, or -1 with out emptied when
// the time cannot be formatted.
int default_servlet_time_text(const Time& time, VornString_Base& out);

class DefaultServlet : public HttpServlet {
  public:
    explicit DefaultServlet(ServletConfig* cfg = nullptr) : HttpServlet(cfg) {}
    ~DefaultServlet() override;

    // doPost.
    void doGet(HttpServletRequest& request, HttpServletResponse& response) override;
    // Sets the request attributes aaa, bbb and ccc; the response headers
    // nowtime (the request time), abc1, ABC2 and fdaf (after adding and
    // removing abc/ABC ones); the charset above; and writes the page
    // through the response's writer without flushing or closing it.
    void doPost(HttpServletRequest& request, HttpServletResponse& response) override;
};

}  // namespace vorn

#endif
