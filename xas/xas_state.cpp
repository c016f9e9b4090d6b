// The XAS connection state and the lifetime of its request and response.
#include "xas/xas_state.h"

#include "util/vstream.h"

namespace vorn {

// Keeps the request and response of one connection and rebuilds, restarts or destroys them as it
// moves on. initState binds a stream and builds a fresh pair; resetChat keeps the pair between
// exchanges; resetState deletes it and clears initStatus, without which the next initState would
// return at once. The getters create whichever object is missing, so a caller may ask for one
// before initState has run.
int var_xas_header_size_limit = DEF_XAS_HEADER_SIZE_LIMIT;
int var_xas_form_size_limit = DEF_XAS_FORM_SIZE_LIMIT;

XASRequest::XASRequest(XASState* st) : ChatRequest(st), owner(st) {}

XASRequest::~XASRequest() {}

XASResponse::XASResponse(XASState* st) : ChatResponse(st), owner(st) {}

XASResponse::~XASResponse() {}

XASProtocol::~XASProtocol() {}

void XASState::initState(VSTREAM* st, const char* serviceName) {
    if (initStatus == CHAT_INIT_DONE) return;
    ChatState::initState(st, serviceName);
    initRequestResponse(1);
    initStatus = CHAT_INIT_DONE;
}

void XASState::initRequestResponse(int recreate) {
    if (recreate) {
        delete request;
        // Null is what the checks below test, so a pointer left set after its delete would pass
        // for a live object and nothing new would be built.
        request = nullptr;
        delete response;
        response = nullptr;
    }
    if (!request) request = new XASRequest(this);
    if (!response) response = new XASResponse(this);
}

XASState::~XASState() { XASState::resetState(); }

void XASState::resetState() {
    if (stateMode == 4) return;
    delete request;
    request = nullptr;
    delete response;
    response = nullptr;
    ChatState::resetState();
    initStatus = 0;
}

void XASState::resetChat() {
    ChatState::resetChat();
    // The same objects serve the next exchange, as new ones would; the
    // response goes first, as its end may still write.
    if (response) response->restart();
    if (request) request->reader.restart();
    initRequestResponse(0);
}

ChatRequest* XASState::getRequest() { return getXASRequest(); }

ChatResponse* XASState::getResponse() { return getXASResponse(); }

XASRequest* XASState::getXASRequest() {
    if (!request) initRequestResponse(0);
    return request;
}

XASResponse* XASState::getXASResponse() {
    if (!response) initRequestResponse(0);
    return response;
}

int XASState::logFd() const { return stream ? vstream_fileno(stream) : -1; }

}  // namespace vorn
