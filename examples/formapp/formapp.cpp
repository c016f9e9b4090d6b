// formapp: an example servlet module. A GET shows a page with an HTML form;
// the form's POST is answered with a page listing every submitted field and
// its values (names sorted, values in the order sent), HTML-escaped. Both
// pages are UTF-8 and say so, and the form asks the browser to submit UTF-8,
// so field values come back as typed.
//
// The module exports the handler "formapp"; xasd loads it from
// xasd_servlet_modules and serves it under a prefix of
// xasd_servlet_mappings (the demo uses /form).

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "servlet/html_escape.h"
#include "servlet/servlet.h"
#include "servlet/servlet_modules.h"
#include "servlet/servlet_server.h"

namespace {

using namespace vorn;

void begin_page(VornString_Base& page, const char* title) {
    page.append("<!DOCTYPE html>\r\n<html>\r\n<head>\r\n<meta charset=\"UTF-8\">\r\n<title>");
    page.append(title);
    page.append("</title>\r\n</head>\r\n<body>\r\n<h1>");
    page.append(title);
    page.append("</h1>\r\n");
}

void end_page(VornString_Base& page) { page.append("</body>\r\n</html>\r\n"); }

void form_page(HttpServletRequest& request, VornString_Base& page) {
    VornString_Base uri;
    request.getRequestURI(uri);
    begin_page(page, "Form");
    page.append("<form method=\"post\" action=\"");
    html_escape_append(page, uri);
    page.append(
        "\" accept-charset=\"UTF-8\">\r\n"
        "<p><label>Name <input type=\"text\" name=\"name\"></label></p>\r\n"
        "<p><label>Colour <select name=\"colour\">"
        "<option>red</option><option>green</option><option>blue</option>"
        "</select></label></p>\r\n"
        "<p><label>Comment <textarea name=\"comment\" rows=\"3\" cols=\"40\"></textarea>"
        "</label></p>\r\n"
        "<p><input type=\"submit\" value=\"Send\"></p>\r\n"
        "</form>\r\n");
    end_page(page);
}

void answer_page(HttpServletRequest& request, VornString_Base& page) {
    begin_page(page, "Submitted fields");
    ServletStringArray names, values;
    const int count = request.getParameterNames(names);
    std::vector<std::string> sorted;
    for (int i = 0; i < count; ++i) sorted.emplace_back(names[i].data(), names[i].length());
    std::sort(sorted.begin(), sorted.end());
    if (sorted.empty()) page.append("<p>No fields were submitted.</p>\r\n");
    page.append("<table>\r\n");
    for (const std::string& name : sorted) {
        VornString_Base key(name.data(), static_cast<int32_t>(name.size()));
        const int n = request.getParameterValues(key, values);
        for (int j = 0; j < n; ++j) {
            page.append("<tr><th>");
            html_escape_append(page, key);
            page.append("</th><td>");
            html_escape_append(page, values[j]);
            page.append("</td></tr>\r\n");
        }
    }
    page.append("</table>\r\n");
    end_page(page);
}

class FormServlet : public HttpServlet {
  public:
    explicit FormServlet(ServletConfig* cfg) : HttpServlet(cfg) {}

    void doGet(HttpServletRequest& request, HttpServletResponse& response) override {
        VornString_Base method, page;
        request.getMethod(method);
        if (method.equals("POST", 0, 1))
            answer_page(request, page);
        else
            form_page(request, page);
        // The page's charset; the plain type then carries it
        // ("text/html; charset=UTF-8").
        response.setCharacterEncoding("UTF-8");
        response.setContentType("text/html");
        if (ServletWriter* writer = response.getWriter()) writer->write(page);
    }
};

std::unique_ptr<Servlet> formapp_handler(ServletConfig& config) {
    return std::unique_ptr<Servlet>(new FormServlet(&config));
}

const servlet_handler formapp_handlers[] = {
    {"formapp", formapp_handler},
    {nullptr, nullptr},
};

}  // namespace

extern "C" {
vorn::servlet_module vorn_servlet_module = SERVLET_MODULE_RECORD("formapp", formapp_handlers);
}
