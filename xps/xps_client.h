// The client side of XPS. XPSService connects to an XPS server (TCP, then an
// XVER exchange), runs XPSServiceCommand objects with submit (one request
// frame out, one reply frame in), reconnects after a lost connection and
// says QUIT at close. Every operation holds the service's mutex for its
// whole body, so one service may be shared by the threads of a program.
// XPSClientProtocol is the conversation's protocol (the connect and close
// hooks).
#ifndef VORN_XPS_XPS_CLIENT_H
#define VORN_XPS_XPS_CLIENT_H

#include <pthread.h>

#include "chat/client_service.h"
#include "core/vornstring.h"
#include "xps/xps_protocol.h"
#include "xps/xps_request.h"
#include "xps/xps_response.h"
#include "xps/xps_state.h"

namespace vorn {

class XPSClientProtocol : public XPSProtocol {
  public:
    XPSState* xpsState;  // the same object as ChatProtocol::state

    explicit XPSClientProtocol(XPSState* st) : XPSProtocol(st), xpsState(st) {}

    // Sends "XVER" and reads the reply: serverVersion = its first message,
    // "unknown server type" when the reply cannot be read, "" when it has
    // no message. -1 (the connector then closes) when the connection was
    // lost or timed out, else 0. The state is reset for the next exchange.
    int afterConnect() override;
    // Sends "QUIT" without waiting for the answer. 0.
    int beforeClose() override;
};

// A unit of work for XPSService::submit, written by the application.
class XPSServiceCommand {
  public:
    VornString_Base command;  // the request's lead
    int result = -1;          // the reply's status: 0 for "+OK", else its code

    XPSServiceCommand() = default;
    explicit XPSServiceCommand(const char* name) : command(name) {}
    virtual ~XPSServiceCommand();
    // Three slots the library does not call.
    virtual int init();
    virtual int reset();
    virtual const char* getName();
    // Adds messages, codec, charset and content to the outgoing frame; 0
    // sends it, anything else cancels the request. Default: 0.
    virtual int buildRequest(XPSResponse& request);
    // Reads the reply (messages, parameters, content through recv); the
    // result of submit. Default: result.
    virtual int processReply(XPSRequest& reply);
};

class XPSService : public ClientService<XPSState, XPSClientProtocol> {
  public:
    // The mutex must outlive the service.
    explicit XPSService(pthread_mutex_t* m) : ClientService(m) {}

    // close(); stores the server and the connect time limit (timeout > 0
    // also becomes the process-wide chat_timeout, which bounds every chat
    // read and write of the process); init(). 0 whether or not a
    // connection was made: see connected. A null addr is an empty one.
    int connect(const char* addr, int port, int timeout);
    // init() connects when not connected (with the XVER exchange); close()
    // sends QUIT and closes when connected. Both return 0.

    // Runs one command: the result of command.processReply, or -1 when
    // there is no connection (command.result untouched), when buildRequest
    // refused, or when the reply could not be read (result -1, processReply
    // not called). A lost connection or timeout closes the connection; the
    // next submit reconnects.
    int submit(XPSServiceCommand& command);
};

}  // namespace vorn

#endif
