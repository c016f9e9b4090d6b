// XPSProtocol: the frame reader shared by the server and client sides of
// XPS. doGet reads one frame (lead, codec, counts, messages; the content is
// left on the connection for the request's recv) into an XPSRequest and its
// XPSState. Used by the one thread that runs the conversation.
#ifndef VORN_XPS_XPS_PROTOCOL_H
#define VORN_XPS_XPS_PROTOCOL_H

#include "chat/chat_protocol.h"
#include "core/vornstring.h"
#include "xps/xps_request.h"

namespace vorn {

// Most message fields one frame may carry. Each received '|' becomes a
// message object many times its size, so without a cap a client could make
// a service grow without bound by streaming bars. Programs may set it from
// the parameter below (0 or less: no cap).
#define VAR_XPS_MESSAGE_LIMIT "xps_message_limit"
#define DEF_XPS_MESSAGE_LIMIT 4096
extern int var_xps_message_limit;

class XPSProtocol : public ChatProtocol {
  public:
    XPSProtocol() = default;
    explicit XPSProtocol(ChatState* st) : ChatProtocol(st) {}

    // Reads one frame into request (messages) and its state (command,
    // charset, encoding, requestText, messageCount, contentLength,
    // contentLeft, contentLimited). buffer may hold characters already read
    // (the server passes up to four); it is used as the reading buffer and
    // holds nothing of use afterwards. 0 on success; -1 on a malformed frame,
    // with the fields read so far kept and nothing more read. Reason texts
    // set here: "Not supported encoding for '%c'" and the count limit below.
    // Allocation follows the bytes received, never the announced count: the
    // message loop stops once the connection has failed, and a count or
    // length that does not fit a signed 32-bit number fails the frame, and
    // so does a count above var_xps_message_limit (reason "message count %d
    // exceeds limit %d").
    int doGet(XPSRequest& request, VornString_Base& buffer);
};

}  // namespace vorn

#endif
