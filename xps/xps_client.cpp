// The XPS client service and its protocol hooks.
#include "xps/xps_client.h"

#include <stdlib.h>

#include "config/mail_params.h"
#include "util/msg.h"

namespace vorn {

namespace {

// A lost connection, a timeout, or a reply the reader could not resync
// from (it set quit): the conversation cannot go on.
bool connection_failed(const XPSState& st) {
    return st.chatError == CHAT_ERR_LOST || st.chatError == CHAT_ERR_TIMEOUT || st.quit;
}

// Writes nothing when no reason was recorded, so a connection can be given up without a log line.
void log_failure(const XPSState& st) {
    if (!st.reason.empty())
        msg_error("%s from %s", st.reason.c_str(), st.namaddr ? st.namaddr : "unknown");
}

}  // namespace

int XPSClientProtocol::afterConnect() {
    XPSState& st = *xpsState;
    XPSRequest& request = *st.getXPSRequest();
    XPSResponse& response = *st.getXPSResponse();
    response.sendBuffer("XVER", 4);
    response.flushBuffer();
    VornString_Base buffer;
    if (doGet(request, buffer) < 0)
        st.serverVersion = "unknown server type";
    else
        st.serverVersion = request.getMessage(0);
    // An unreadable reply is not a failure in itself: a malformed version frame on a connection
    // that still works gives the unknown type and 0.
    int result = 0;
    if (connection_failed(st)) {
        log_failure(st);
        result = -1;
    }
    st.resetChat();
    return result;
}

int XPSClientProtocol::beforeClose() {
    XPSResponse& response = *xpsState->getXPSResponse();
    response.sendBuffer("QUIT", 4);
    response.flushBuffer();
    return 0;
}

XPSServiceCommand::~XPSServiceCommand() {}
int XPSServiceCommand::init() { return 0; }
int XPSServiceCommand::reset() { return 0; }
const char* XPSServiceCommand::getName() { return command.c_str(); }
int XPSServiceCommand::buildRequest(XPSResponse&) { return 0; }
// submit has stored the status in result by now, so a command without its own reader still returns
// 0 for "+OK".
int XPSServiceCommand::processReply(XPSRequest&) { return result; }

int XPSService::connect(const char* addr, int prt, int tmo) {
    return ClientService::connect(VornString_Base(addr ? addr : ""), prt, tmo);
}

int XPSService::submit(XPSServiceCommand& command) {
    // init() and close() take the service's mutex themselves, so both are called outside the block
    // that holds it; closeIt carries the decision out of that block.
    init();
    bool closeIt = false;
    int result = -1;
    {
        ServiceLock lock(mutex);
        // init() may have failed to connect, and another thread may have closed the connection
        // before the lock was taken.
        if (!connected) return -1;
        // Clears the status of an earlier run, so a reused command does not still show 0 when this
        // reply cannot be read.
        command.result = -1;
        XPSRequest& request = *state.getXPSRequest();
        XPSResponse& response = *state.getXPSResponse();
        response.leadText = command.command;
        response.commitOnFlush = 0;
        if (command.buildRequest(response) == 0) {
            response.commit();
            response.flushBuffer();
            VornString_Base buffer;
            if (protocol->doGet(request, buffer) == 0) {
                // "+OK", the usual status, converts to 0 as strtol would.
                command.result = state.command.equals("+OK", 3, 0)
                                     ? 0
                                     : static_cast<int>(strtol(state.command.c_str(), nullptr, 10));
                result = command.processReply(request);
            }
        }
        // Tested after a failed doGet too: an over-long field sets quit, and its unread rest would
        // otherwise be taken for the next reply.
        if (connection_failed(state)) {
            closeIt = true;
            log_failure(state);
        }
        state.resetChat();
    }
    if (closeIt) close();
    return result;
}

}  // namespace vorn
