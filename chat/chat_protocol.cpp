// The chat service loop: ChatProtocol defaults, ServiceProvider, do_service
// and the pre-jail hook of chat services.
#include "chat/chat_protocol.h"

#include <unistd.h>

#include "chat/chat_check.h"
#include "chat/chat_deadline.h"
#include "chat/chat_io.h"
#include "config/mail_params.h"
#include "util/msg.h"
#include "util/watchdog.h"

namespace vorn {

ChatProtocol::~ChatProtocol() {}
void ChatProtocol::dispatchRequest() {}
void ChatProtocol::commitRequest() {}
int ChatProtocol::beforeConnect() { return 0; }
int ChatProtocol::afterConnect() { return 0; }
int ChatProtocol::beforeClose() { return 0; }
int ChatProtocol::afterClose() { return 0; }
void ChatProtocol::replyTimeoutError() {}
void ChatProtocol::replyTooManyErrors() {}
void ChatProtocol::replyUnknownCommand() {}
void ChatProtocol::replyErrorProtocol() {}
void ChatProtocol::replyAccessDenied() {}
void ChatProtocol::replyWelcomeBanner() {}
void ChatProtocol::replyWithoutResponse() {}

ServiceProvider::~ServiceProvider() { reset(); }
void ServiceProvider::init() {}
void ServiceProvider::reset() {}

static const char* peer_text(const ChatState& st) { return st.namaddr ? st.namaddr : "unknown"; }

// The request loop of one conversation. A jump to the target armed in
// service() unwinds this frame and the protocol's, so neither may own an
// object with a destructor; this one owns none.
static void service_loop(ChatState& st, ChatProtocol& proto) {
    if (chat_check_client(st) != 0) {
        st.reason.set("access denied");
        st.errorCount += 1;
        proto.replyAccessDenied();
        return;
    }
    proto.replyWelcomeBanner();
    for (;;) {
        if (var_chat_hard_erlim > 0 && st.errorCount >= var_chat_hard_erlim) {
            st.reason.set("too many errors");
            proto.replyTooManyErrors();
            return;
        }
        watchdog_pat();
        chat_request_begin(&st);
        // The banner counts as the first request's response; whether the
        // dispatch itself wrote is told apart for the timeout reply.
        const int carried = st.responded;
        st.responded = 0;
        proto.dispatchRequest();
        const int wrote = st.responded;
        if (!wrote) st.responded = carried;
        if (st.chatError == CHAT_ERR_TIMEOUT) {
            // A client cut off for silence or slowness learns why, unless a
            // reply of its own already went out: the stream is still usable.
            if (!wrote) {
                chat_timeout_reset(st.stream);
                proto.replyTimeoutError();
            }
            const char* phase = chat_deadline_expired(&st);
            if (phase) st.setReason("%s timeout", phase);
            return;
        }
        // A vanished client has no request left to answer.
        if (st.responded == 0 && st.chatError != CHAT_ERR_LOST) proto.replyWithoutResponse();
        if (st.quit == 1) return;
        if (st.reason.length() > 0) msg_warn("%s from %s", st.reason.c_str(), peer_text(st));
        st.resetChat();
    }
}

void ServiceProvider::service() {
    ChatState& st = *state;
    ChatProtocol& proto = *protocol;

    chat_timeout_setup(st.stream, var_chat_timeout);
    // A connection socket waits through its own time limits (one system
    // call per transfer); other streams keep the timed I/O.
    (void)chat_socket_timeouts(st.stream);
    // The request deadlines shorten those waits where a phase ends sooner.
    ChatDeadline deadline;
    chat_deadline_install(st, deadline);
    // The library itself never jumps to this target: stream failures come
    // back through quit. The codes 1 and 2 are kept for protocols that do.
    switch (CHAT_SETJUMP(st)) {
        case 0:
            service_loop(st, proto);
            break;
        case 1:
            st.reason.set("lost connection");
            break;
        case 2:
            st.reason.set("timeout");
            // A jump during the timeout reply skips the rest of that reply.
            if (CHAT_SETJUMP(st) == 0) proto.replyTimeoutError();
            break;
        default:
            msg_panic("Service: unknown error reading from %s", peer_text(st));
    }
    if (st.reason.length() > 0) msg_notice("%s from %s", st.reason.c_str(), peer_text(st));
    // The drain of the last request still honours its deadline.
    st.resetChat();
    chat_deadline_remove(st);
}

void do_service(ChatState& state, ChatProtocol& protocol) {
    msg_notice("connect from %s", peer_text(state));
    if (msg_verbose) {
        VSTREAM* s = state.stream;
        msg_info("do_service: from %s state.fd = %d read_fd = %d wirte_fd = %d",
                 state.addr ? state.addr : "unknown", s ? s->fd : -1, s ? s->read_fd : -1,
                 s ? s->write_fd : -1);
    }
    ServiceProvider provider(&state, &protocol);
    provider.init();
    provider.service();
    msg_notice("disconnect from %s", peer_text(state));
    state.resetState();
}

void pre_jail_init(char* serviceName, char** argv) {
    (void)argv;
    if (msg_verbose)
        msg_info("pre_jail_init entering: unused_name: %s", serviceName ? serviceName : "");
    uid_t uid = getuid();
    if (msg_verbose && uid != 0 && uid != (uid_t)var_owner_uid)
        msg_info("pre_jail_init: owner_uid wrong");
    chat_check_init();
}

}  // namespace vorn
