// The XPS connection state and the lifetime of its request and response.
#include "xps/xps_state.h"

#include <new>

namespace vorn {

void XPSState::initState(VSTREAM* st, const char* serviceName) {
    if (initStatus == CHAT_INIT_DONE) return;
    ChatState::initState(st, serviceName);
    requestText.clear();
    command.clear();
    charset.clear();
    encoding = 0;
    initRequestResponse(1);
    initStatus = CHAT_INIT_DONE;
}

void XPSState::initRequestResponse(int recreate) {
    if (recreate) destroyRequestResponse();
    if (!request) request = new (requestSpace) XPSRequest(this);
    if (!response) {
        response = new (responseSpace) XPSResponse(this);
        response->lentBuffer = replyBuffer;
    }
}

void XPSState::destroyRequestResponse() {
    // The response goes first: its destructor may still write.
    if (response) response->~XPSResponse();
    response = nullptr;
    if (request) request->~XPSRequest();
    request = nullptr;
}

XPSState::~XPSState() { XPSState::resetState(); }

void XPSState::resetState() {
    if (stateMode == 4) return;
    destroyRequestResponse();
    ChatState::resetState();
    initStatus = 0;
}

void XPSState::resetChat() {
    ChatState::resetChat();
    requestText.clear();
    command.clear();
    charset.clear();
    mailAddress.clear();
    encoding = 0;
    // The same objects serve the next exchange, as new ones would; the
    // response goes first, as its end may still write.
    if (response) response->restart();
    if (request) request->restart();
    initRequestResponse(0);
    responded = 0;
}

char* XPSState::getRequestCommand() { return command.buffer(); }

char* XPSState::getMailAddress() { return mailAddress.empty() ? nullptr : mailAddress.buffer(); }

ChatRequest* XPSState::getRequest() { return getXPSRequest(); }

ChatResponse* XPSState::getResponse() { return getXPSResponse(); }

XPSRequest* XPSState::getXPSRequest() {
    if (!request) initRequestResponse(0);
    return request;
}

XPSResponse* XPSState::getXPSResponse() {
    if (!response) initRequestResponse(0);
    return response;
}

}  // namespace vorn
