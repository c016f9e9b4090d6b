// XPS command tables and the server-side dispatch.
#include "xps/xps_server.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>

#include "chat/chat_check.h"
#include "chat/chat_deadline.h"
#include "config/xcfg_params.h"
#include "oster/version.h"
#include "util/msg.h"
#include "util/vstream.h"
#include "xps/xps_converter.h"

namespace vorn {

const XPS_COMMAND XPSServerCommands::_syscmds[] = {
    {"XCMP", XPSServerCommands::doXCMPCmd, 0}, {"XVER", XPSServerCommands::doXVERCmd, 0},
    {"XBLD", XPSServerCommands::doXBLDCmd, 0}, {"XCFG", XPSServerCommands::doXCFGCmd, 0},
    {"QUIT", XPSServerCommands::doQUITCmd, 0}, {nullptr, nullptr, 0},
};

XPS_COMMAND_FN XPSServerCommands::queryDefaultCommand(const char* name) {
    if (!name || strlen(name) != 4) return nullptr;
    // Most names differ from every built-in one in their first letter (the
    // built-in names are upper-case ASCII letters: | 0x20 lowers them).
    const int first = tolower(static_cast<unsigned char>(name[0]));
    for (const XPS_COMMAND* cmd = _syscmds; cmd->name; ++cmd)
        if ((cmd->name[0] | 0x20) == first && strcasecmp(cmd->name, name) == 0)
            return cmd->handler;
    return nullptr;
}

XPS_COMMAND_FN XPSServerCommands::queryXPSCommand(const char* name, const XPS_COMMAND** row) const {
    if (!name || !*name) return nullptr;
    if (row) *row = nullptr;
    if (strlen(name) == 4) {
        if (XPS_COMMAND_FN fn = queryDefaultCommand(name)) return fn;
    }
    if (!commands) return nullptr;
    for (const XPS_COMMAND* cmd = commands; cmd->name; ++cmd) {
        if (strcasecmp(cmd->name, name) == 0) {
            if (row) *row = cmd;
            return cmd->handler;
        }
    }
    return nullptr;
}

int XPSServerCommands::doXCMPCmd(XPSRequest&, XPSResponse& response) {
    response.sendBuffer("+OK", 3);
    response.committed = 1;
    return 0;
}

int XPSServerCommands::doQUITCmd(XPSRequest& request, XPSResponse& response) {
    doXCMPCmd(request, response);
    response.setQuitCommand(1);
    return 0;
}

int XPSServerCommands::doXVERCmd(XPSRequest&, XPSResponse& response) {
    response.reply(0, "%s", var_server_version);
    return 0;
}

int XPSServerCommands::doXBLDCmd(XPSRequest&, XPSResponse& response) {
    response.reply(0, "%s", var_server_build_info);
    return 0;
}

// The reader takes a field in pieces of at most 1023 characters, its '|'
// included, so one message of the whole listing would reach a client cut
// into pieces that it then misreads as further frames. The listing goes out
// as several messages, split after line ends, none longer than 1022
// characters once encoded; the messages joined give the listing back.
static const int XCFG_PIECE_MAX = 1022;

static int encoded_length(char letter, const VornString_Base& text) {
    VornString_Base scratch;
    return XPSConverter::encode(letter, text, scratch).length();
}

int XPSServerCommands::doXCFGCmd(XPSRequest&, XPSResponse& response) {
    VornString_Base listing;
    get_xcfg_params_table(listing);
    const char letter = listing.indexOf('|') >= 0 ? 'L' : 'A';
    if (encoded_length(letter, listing) <= XCFG_PIECE_MAX) {
        response.addMessage(listing);
    } else {
        VornString_Base piece, line;
        int32_t pos = 0;
        while (pos < listing.length()) {
            int32_t end = listing.indexOf('\n', pos);
            end = end < 0 ? listing.length() : end + 1;
            listing.substring(line, pos, end - pos);
            // A single over-long line is cut at a character boundary.
            while (encoded_length(letter, line) > XCFG_PIECE_MAX && line.length() > 1) {
                int32_t keep = line.length() / 2;
                end = pos + keep;
                listing.substring(line, pos, keep);
            }
            VornString_Base joined(piece);
            joined.append(line);
            if (!piece.empty() && encoded_length(letter, joined) > XCFG_PIECE_MAX) {
                response.addMessage(piece);
                piece = line;
            } else {
                piece = joined;
            }
            pos = end;
        }
        if (!piece.empty()) response.addMessage(piece);
    }
    response.setCharacterEncoding(letter);
    response.commit();
    return 0;
}

int XPSServerProtocol::queryRequest(XPSRequest& request, VornString_Base& name,
                                    XPS_COMMAND_FN* handler) {
    XPSState& st = *request.xpsState;
    VornString_Base buffer;
    request.reader.readto(buffer, '|', 4);
    // A silent or vanished client ends the request here; the frame reader
    // would only wait for it again.
    if (st.chatError != CHAT_ERR_NONE) {
        st.requestText.append(buffer);
        return -1;
    }
    if (buffer.length() == 4 && handler) {
        if (XPS_COMMAND_FN fn = XPSServerCommands::queryDefaultCommand(buffer.c_str())) {
            st.requestText.append(buffer);
            if (msg_verbose)
                msg_info("<< %s: %s", st.namaddr ? st.namaddr : "unknown", st.requestText.c_str());
            // The command restriction looks at the state's command: a
            // built-in command must not pass it unseen.
            st.command = buffer;
            name = buffer;
            *handler = fn;
            return 0;
        }
    }
    if (doGet(request, buffer) < 0) return -1;
    name = st.command;
    return 0;
}

void XPSServerProtocol::dispatchRequest() {
    XPSState& st = *xpsState;
    XPSRequest& request = *st.getXPSRequest();
    XPSResponse& response = *st.getXPSResponse();

    VornString_Base name;
    XPS_COMMAND_FN handler = nullptr;
    if (queryRequest(request, name, &handler) < 0) {
        // A read that timed out or lost the connection is not the client's
        // protocol error: the service loop answers a timeout itself.
        if (st.chatError == CHAT_ERR_NONE) replyErrorProtocol();
        response.setQuitCommand(1);
        return;
    }
    // The frame's head is in; its content, if any, is read by the handler.
    chat_body_begin(&st);
    if (chat_check_command(st) != 0) {
        st.setReason("%s access denied", name.c_str());
        st.errorCount += 1;
        replyAccessDenied(name);
        return;
    }
    const XPS_COMMAND* row = nullptr;
    if (!handler && commands) handler = commands->queryXPSCommand(name.c_str(), &row);
    if (row && row->mailCheck >= 0) {
        st.mailAddress = request.getMessage(0);
        if (!st.mailAddress.empty()) {
            if (st.mailAddress.indexOf('@') < 0) {
                VornString_Base domain("@");
                domain.append(st.mailAddress);
                st.mailAddress = domain;
            }
            if (chat_check_mail(st, st.mailAddress.c_str()) != 0) {
                st.setReason("%s access denied", st.mailAddress.c_str());
                st.errorCount += 1;
                replyAccessDenied(st.mailAddress);
                return;
            }
        }
    }
    if (!handler) {
        replyUnknownCommand();
        st.errorCount += 1;
        return;
    }
    response.commitOnFlush = 0;
    handler(request, response);
    response.commit();
    response.flushBuffer();
    // The double-buffered stream would send the reply only when the next
    // request is read, after this exchange's clean-up: send it now.
    if (st.stream && st.responded) vstream_fflush(st.stream);
}

// Each error reply is flushed at once: the bytes are the same, and the
// client need not wait for the next exchange to see them.
static void reply_now(XPSState* st, int code, const char* text) {
    XPSResponse* response = st->getXPSResponse();
    response->reply(code, "%s", text);
    response->flushBuffer();
}

void XPSServerProtocol::replyTimeoutError() {
    // A handler's reply refused by the timed-out stream leaves its response
    // committed with nothing sent: the timeout goes out on a fresh one.
    if (xpsState->getXPSResponse()->isCommitted()) xpsState->initRequestResponse(1);
    reply_now(xpsState, XPS_ERR_TIMEOUT, "timeout exceeded");
}

void XPSServerProtocol::replyTooManyErrors() {
    reply_now(xpsState, XPS_ERR_TOO_MANY_ERRORS, "too many errors");
}

void XPSServerProtocol::replyUnknownCommand() {
    reply_now(xpsState, XPS_ERR_UNKNOWN_COMMAND, "unknown command");
}

void XPSServerProtocol::replyErrorProtocol() {
    reply_now(xpsState, XPS_ERR_PROTOCOL,
              xpsState->reason.empty() ? "error protocol" : xpsState->reason.c_str());
}

void XPSServerProtocol::replyAccessDenied() {
    reply_now(xpsState, XPS_ERR_ACCESS_DENIED, "access denied");
}

void XPSServerProtocol::replyAccessDenied(const VornString_Base& what) {
    XPSResponse* response = xpsState->getXPSResponse();
    response->reply(XPS_ERR_ACCESS_DENIED, "%s access denied", what.c_str());
    response->flushBuffer();
}

void XPSServerProtocol::replyWithoutResponse() {
    XPSResponse* response = xpsState->getXPSResponse();
    response->reply(XPS_ERR_NO_RESPONSE, "%s forgot response", xpsState->command.c_str());
    response->flushBuffer();
}

}  // namespace vorn
