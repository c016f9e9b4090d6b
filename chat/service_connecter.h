// The client side of a chat: ServiceConnecter opens a TCP connection to a
// service (with a connect time limit), wraps it in a stream with the chat
// timeout, binds a ChatState to it and runs the protocol's connect and close
// hooks. The state and protocol are the caller's. The XAS and XPS client
// services own one each and serialise its use with their own mutex.
#ifndef VORN_CHAT_SERVICE_CONNECTER_H
#define VORN_CHAT_SERVICE_CONNECTER_H

#include <netinet/in.h>

#include "chat/chat_protocol.h"
#include "chat/chat_state.h"
#include "core/vornstring.h"
#include "util/vstream.h"

namespace vorn {

// An IPv4 stream socket connected to addr:port (host names the peer in the
// log lines). timeout < 1 blocks in connect; otherwise at most timeout
// seconds. The descriptor, or -1 with the socket closed and errno kept from
// the failed connect. Failing to create the socket is fatal.
int socketConnect(const char* host, in_addr* addr, int port, int timeout);

// Makes a connected socket's stream wait through the socket's own receive
// and send time limits (timeout seconds, 0 for none) instead of a select
// before every transfer: one system call per read or write, and a peer that
// went away is a write error, never SIGPIPE. An expired limit reads as a
// timeout (ETIMEDOUT), as with the default functions. For streams whose time
// limit is fixed when they are set up (a chat connection's chat_timeout);
// a descriptor that is not a socket keeps its functions. 0, or -1.
int chat_socket_io(VSTREAM* stream, int timeout);

class ServiceConnecter {
  public:
    ChatState* state;        // not owned
    ChatProtocol* protocol;  // not owned

    ServiceConnecter(ChatState* st, ChatProtocol* proto) : state(st), protocol(proto) {}
    ServiceConnecter(const ServiceConnecter&) = delete;
    ServiceConnecter& operator=(const ServiceConnecter&) = delete;
    // Calls reset().
    virtual ~ServiceConnecter();

    void init();   // nothing
    void reset();  // nothing

    // beforeConnect; then a dotted address is tried once, a name's IPv4
    // addresses in resolver order until one connects. The stream gets the
    // chat timeout (chat_timeout) through chat_socket_io; the state is initialised on it ("tcp"),
    // its port set, and afterConnect decides: 0 connected, else the connection is closed again. 0,
    // or -1 (empty host, port < 1, resolution or connect failure, refusal by afterConnect).
    int connect(const VornString_Base& host, int port, int timeout);
    // Nothing when stateMode is 5. Else beforeClose, resetChat, resetState,
    // the stream closed (state->stream then null), afterClose.
    void close();
};

}  // namespace vorn

#endif
