// DefaultServlet: the demonstration servlet of the built-in handler
// "default-handler", which serves every request no mapping claims. It sets
// a few response headers and writes a page that reports what the request
// carried. The page's fixed texts are GB2312 and the content type says so;
// every reflected request value is HTML-escaped, so a link cannot put
// markup or script into the page.
#ifndef VORN_SERVLET_DEFAULT_SERVLET_H
#define VORN_SERVLET_DEFAULT_SERVLET_H

#include "servlet/servlet.h"

namespace vorn {

// The charset of the page, announced in its content type
// ("text/html; charset=GB2312").
#define DEFAULT_SERVLET_CHARSET "GB2312"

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
