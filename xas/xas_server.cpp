#include "xas/xas_server.h"

#include "servlet/servlet_server.h"
#include "xas/runner_filter.h"
#include "xas/runner_request.h"
#include "xas/runner_response.h"
#include "xas/xas_servlet_adapters.h"

namespace vorn {

// The runner pair of a conversation.
struct XASServerProtocol::Exchange {
    RunnerRequest request;
    RunnerResponse response;
    explicit Exchange(XASState& st) : request(st), response(st, request) {}
};

XASServerProtocol::XASServerProtocol() = default;

XASServerProtocol::XASServerProtocol(XASState* st) : XASProtocol(st) {}

XASServerProtocol::~XASServerProtocol() = default;

namespace {

// Ends an exchange in the order destruction would, on the normal path and
// when the servlet throws: the response (its output stream sends what is
// unsent), then the request (input stream, then the filter: drain and
// XASP_END).
struct ExchangeEnd {
    RunnerRequest& request;
    RunnerResponse& response;
    ~ExchangeEnd() {
        response.restart();
        request.restart();
    }
};

}  // namespace

void XASServerProtocol::dispatchRequest() {
    XASState& st = *static_cast<XASState*>(state);
    if (!exchange || exchange->request.state != &st) exchange.reset(new Exchange(st));
    RunnerRequest& request = exchange->request;
    RunnerResponse& response = exchange->response;
    ExchangeEnd end{request, response};
    request.response = &response;
    response.setStatus(200);
    response.setContentType("text/html");
    request.handleConnection();
    if (st.quit && request.headerBytes == 0) {
        // The peer ended the conversation: no servlet, and no XASP_END.
        if (request.filter) request.filter->skipEnd = 1;
        return;
    }
    {
        XASHttpServletRequest servletRequest(&request);
        XASHttpServletResponse servletResponse(&response);
        getServletServer().service(servletRequest, servletResponse);
        request.finishConnection();
    }
    if (!request.keepAlive) st.quit = 1;
}

int XASServerCommands::queryDefaultCommand(const VornString_Base&) { return 0; }

int XASServerCommands::queryXASCommand(const VornString_Base&, XAS_COMMAND**) { return 0; }

}  // namespace vorn
