// The protocol side of a chat: ChatProtocol, the abstract interface of a
// protocol family (the service loop calls its dispatch and reply hooks, the
// client connector its connect and close hooks), and the server-side driver
// ServiceProvider with its entry point do_service, which greets the client,
// applies the access check, dispatches requests and enforces the error limit.
// Used by the service function of a chat service, one conversation at a time.
#ifndef VORN_CHAT_CHAT_PROTOCOL_H
#define VORN_CHAT_CHAT_PROTOCOL_H

#include "chat/chat_state.h"

namespace vorn {

class ChatProtocol {
  public:
    ChatState* state = nullptr;  // the state served; not owned

    ChatProtocol() = default;
    explicit ChatProtocol(ChatState* st) : state(st) {}
    ChatProtocol(const ChatProtocol&) = delete;
    ChatProtocol& operator=(const ChatProtocol&) = delete;

    // Virtual operations, in their fixed slot order; the defaults do nothing
    // and return 0.
    virtual ~ChatProtocol();
    // Reads, executes and answers one request.
    virtual void dispatchRequest();
    virtual void commitRequest();
    virtual int beforeConnect();
    // Non-zero makes the client connector fail.
    virtual int afterConnect();
    virtual int beforeClose();
    virtual int afterClose();
    virtual void replyTimeoutError();
    virtual void replyTooManyErrors();
    virtual void replyUnknownCommand();
    virtual void replyErrorProtocol();
    virtual void replyAccessDenied();
    virtual void replyWelcomeBanner();
    // Called by the service loop after a request that wrote nothing.
    virtual void replyWithoutResponse();
};

// The service loop over one state and one protocol, neither owned.
class ServiceProvider {
  public:
    ChatState* state = nullptr;
    ChatProtocol* protocol = nullptr;

    ServiceProvider() = default;
    ServiceProvider(ChatState* st, ChatProtocol* proto) : state(st), protocol(proto) {}
    ServiceProvider(const ServiceProvider&) = delete;
    ServiceProvider& operator=(const ServiceProvider&) = delete;
    // Calls reset().
    virtual ~ServiceProvider();

    void init();   // does nothing
    void reset();  // does nothing
    // Runs the conversation: arms the stream timeout (chat_timeout), refuses
    // a client that chat_check_client rejects (replyAccessDenied only, one
    // error counted), else greets and dispatches requests until quit is set
    // or chat_hard_error_limit (when above 0) errors are counted. Logs the
    // reason of every request that left one, and the final reason as a
    // notice. Both state and protocol must be set.
    void service();
};

// One whole server conversation: "connect from" notice, ServiceProvider
// init and service, "disconnect from" notice, state.resetState(). An
// exception from the protocol passes to the caller after the provider is
// destroyed; the disconnect notice and resetState are then skipped.
void do_service(ChatState& state, ChatProtocol& protocol);

// Pre-jail hook of chat services (and the single-server default): builds the
// access restrictions (chat_check_init) while the process still holds its
// privileges.
void pre_jail_init(char* serviceName, char** argv);

}  // namespace vorn

#endif
