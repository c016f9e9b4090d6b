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

class XPSProtocol : public ChatProtocol {
  public:
    XPSProtocol() = default;
    explicit XPSProtocol(ChatState* st) : ChatProtocol(st) {}

    // Reads one frame into request (messages) and its state (command,
    // charset, encoding, requestText, messageCount, contentLength,
    // contentLeft, contentLimited). buffer may hold characters already read
    // (the server passes up to four); it is used as the reading buffer and
    // holds nothing of use afterwards. 0 on success; -1 on a malformed frame,
    // with the fields read so far kept and nothing more read. The only
    // reason text set here is "Not supported encoding for '%c'".
    // Allocation follows the bytes received, never the announced count: the
    // message loop stops once the connection has failed, and a count or
    // length that does not fit a signed 32-bit number fails the frame.
    int doGet(XPSRequest& request, VornString_Base& buffer);
};

}  // namespace vorn

#endif
