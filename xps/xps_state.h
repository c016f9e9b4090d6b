// XPSState: the per-connection state of an XPS conversation, server or
// client side: ChatState plus the current frame's command, codec, charset,
// mail address and trace text, and the request and response objects of the
// current exchange (owned, kept inside the state, restarted after every
// exchange by resetChat).
// One state per connection, used by one thread at a time.
#ifndef VORN_XPS_XPS_STATE_H
#define VORN_XPS_XPS_STATE_H

#include "chat/chat_state.h"
#include "core/vornstring.h"
#include "xps/xps_request.h"
#include "xps/xps_response.h"

namespace vorn {

class XPSState : public ChatState {
  public:
    VornString_Base serverVersion;    // client side: what XVER reported
    VornString_Base requestText;      // raw fields of the current frame, for tracing
    VornString_Base command;          // lead of the current frame (command or status)
    VornString_Base charset;          // charset of the current frame
    char encoding = 0;                // codec letter of the current frame, upper case
    VornString_Base mailAddress;      // mail address tested by the mail restriction
    XPSRequest* request = nullptr;    // owned
    XPSResponse* response = nullptr;  // owned

    XPSState() = default;
    XPSState(const XPSState&) = delete;
    XPSState& operator=(const XPSState&) = delete;

    // Virtual operations in their fixed slot order.

    // Nothing when initStatus is 3; else ChatState::initState, the frame
    // fields emptied, a fresh request and response, initStatus 3.
    void initState(VSTREAM* stream, const char* serviceName) override;
    // recreate != 0 destroys the request and response first (the response
    // flushes what it holds); then creates whichever is missing. A new
    // response takes the state's charset and encoding.
    void initRequestResponse(int recreate) override;
    // resetState(), then the fields.
    ~XPSState() override;
    // Nothing when stateMode is 4. Else destroys request and response, runs
    // ChatState::resetState and clears initStatus, so that initState can
    // bind the state to a new connection (the client reconnects this way).
    void resetState() override;
    // ChatState::resetChat (drains unread content), the frame fields
    // emptied, the request and response restarted as fresh ones (made when
    // missing). The old response's output is flushed here; it belongs to
    // the exchange that ended, so responded is cleared again afterwards.
    void resetChat() override;
    // The text of command: empty, never null.
    char* getRequestCommand() override;
    // The text of mailAddress, or null when it is empty.
    char* getMailAddress() override;
    ChatRequest* getRequest() override;
    ChatResponse* getResponse() override;

    // The request / response, created when missing.
    XPSRequest* getXPSRequest();
    XPSResponse* getXPSResponse();

  private:
    // The request, the response and the response's buffer live in the
    // state itself: one block per connection, its hot part on few pages,
    // instead of three heap blocks wherever the allocator puts them.
    void destroyRequestResponse();

    alignas(XPSRequest) unsigned char requestSpace[sizeof(XPSRequest)];
    alignas(XPSResponse) unsigned char responseSpace[sizeof(XPSResponse)];
    char replyBuffer[4096];
};

}  // namespace vorn

#endif
