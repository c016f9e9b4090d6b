// The server side of XPS: command tables (XPS_COMMAND rows, the built-in
// commands XCMP, XVER, XBLD, XCFG, QUIT and a service program's own table
// in XPSServerCommands) and XPSServerProtocol, whose dispatchRequest reads a
// request, applies the command and mail restrictions, runs the handler and
// answers; protocol errors get the replies -7001 ... -7006. A service
// program builds one state, protocol and table per connection and hands
// them to do_service; one connection per process at a time.
#ifndef VORN_XPS_XPS_SERVER_H
#define VORN_XPS_XPS_SERVER_H

#include "core/vornstring.h"
#include "xps/xps_protocol.h"
#include "xps/xps_request.h"
#include "xps/xps_response.h"
#include "xps/xps_state.h"

namespace vorn {

// Error codes of the server's protocol replies.
#define XPS_ERR_TIMEOUT (-7001)
#define XPS_ERR_TOO_MANY_ERRORS (-7002)
#define XPS_ERR_PROTOCOL (-7003)
#define XPS_ERR_UNKNOWN_COMMAND (-7004)
#define XPS_ERR_ACCESS_DENIED (-7005)
#define XPS_ERR_NO_RESPONSE (-7006)

// A command handler; its result is not used.
typedef int (*XPS_COMMAND_FN)(XPSRequest& request, XPSResponse& response);

// One row of a command table; a row with a null name ends the table.
struct XPS_COMMAND {
    const char* name;  // compared ignoring case
    XPS_COMMAND_FN handler;
    int mailCheck;  // >= 0: message 0 is a mail address to check
};

class XPSServerCommands {
  public:
    const XPS_COMMAND* commands;          // the service's own table, or null
    static const XPS_COMMAND _syscmds[];  // the built-in commands

    explicit XPSServerCommands(const XPS_COMMAND* table = nullptr) : commands(table) {}

    // The built-in handler of a four-character name (case ignored), or null.
    static XPS_COMMAND_FN queryDefaultCommand(const char* name);
    // An empty or null name: null, *row untouched. Otherwise *row = null; a
    // built-in name returns its handler (*row stays null, so built-ins have
    // no mail check); else the service's table is searched ignoring case
    // and a hit stores the row in *row and returns its handler.
    XPS_COMMAND_FN queryXPSCommand(const char* name, const XPS_COMMAND** row) const;

    // The built-in handlers.
    static int doXCMPCmd(XPSRequest& request, XPSResponse& response);  // "+OK"
    static int doXVERCmd(XPSRequest& request, XPSResponse& response);  // version text
    static int doXBLDCmd(XPSRequest& request, XPSResponse& response);  // build text
    static int doXCFGCmd(XPSRequest& request, XPSResponse& response);  // parameter listing
    static int doQUITCmd(XPSRequest& request, XPSResponse& response);  // "+OK", then the end
};

class XPSServerProtocol : public XPSProtocol {
  public:
    XPSState* xpsState;           // the same object as ChatProtocol::state
    XPSServerCommands* commands;  // not owned

    XPSServerProtocol(XPSState* st, XPSServerCommands* cmds)
        : XPSProtocol(st), xpsState(st), commands(cmds) {}

    // Reads up to four characters; a built-in command name among them is
    // run as is (name = the command, whatever follows stays unread);
    // otherwise a whole frame is read with doGet. 0, or -1 on a malformed
    // frame. The state's command holds the name in both cases, so the
    // command restriction sees built-in commands too.
    int queryRequest(XPSRequest& request, VornString_Base& name, XPS_COMMAND_FN* handler);

    // One request: read, restrictions, handler, commit and flush.
    void dispatchRequest() override;
    void replyTimeoutError() override;     // -7001 "timeout exceeded"
    void replyTooManyErrors() override;    // -7002 "too many errors"
    void replyUnknownCommand() override;   // -7004 "unknown command"
    void replyErrorProtocol() override;    // -7003 reason, or "error protocol"
    void replyAccessDenied() override;     // -7005 "access denied"
    void replyWithoutResponse() override;  // -7006 "<command> forgot response"
    // -7005 "<what> access denied".
    void replyAccessDenied(const VornString_Base& what);
};

}  // namespace vorn

#endif
