// The client side of XAS. XASService connects an XASState to an XAS server
// through the chat connector, with XASClientProtocol as the conversation's
// protocol (its hooks send nothing). submit only prepares the state for a new
// request; exchange performs one whole exchange on the same connection: the
// request packets, the body paced on the server's acknowledgements, and the
// response read back to its end. Every operation holds the service's mutex,
// so one service may be shared by the threads of a program.
#ifndef VORN_XAS_XAS_CLIENT_H
#define VORN_XAS_XAS_CLIENT_H

#include <pthread.h>

#include "chat/client_service.h"
#include "core/vornarray.h"
#include "core/vornstring.h"
#include "xas/xas_state.h"

namespace vorn {

class XASClientProtocol : public XASProtocol {
  public:
    explicit XASClientProtocol(XASState* st) : XASProtocol(st) {}
    ~XASClientProtocol() override;
};

// The unit of work of submit; the library only sets result.
class XASServiceCommand {
  public:
    int result = 0;

    XASServiceCommand() = default;
    virtual ~XASServiceCommand();
};

// One HTTP request relayed as XASP and the response read back. The caller
// fills the request fields; exchange fills the response fields. The hooks
// run inside exchange, under the service's mutex: they must not call the
// service.
class XASExchange {
  public:
    // The request. Empty texts and a port of 0 are not sent.
    VornString_Base method;       // required
    VornString_Base uri;          // required; the path, without the query
    VornString_Base queryString;  // without the question mark
    VornString_Base protocol;     // e.g. "HTTP/1.1"
    VornString_Base serverName;
    int serverPort = 0;
    VornString_Base remoteHost;
    VornString_Base remoteAddr;
    VornString_Base contentType;               // sent as its own packet
    VornVector<VornString_Base> headerNames;   // in order; repeats kept
    VornVector<VornString_Base> headerValues;  // parallel to headerNames
    VornString_Base body;                      // bytes; its length is sent
    // Bytes per body packet (1 .. 16,777,215). Small chunks keep both sides
    // inside the socket buffers while the server answers before it reads.
    int chunkSize = XASP_DATA_MAX;
    // End the request with XASP_CLOSE instead of XASP_END; the service then
    // closes the connection after the exchange.
    int closeAfter = 0;

    // The response.
    int status = 0;                              // from the status line; 0 when none came
    VornString_Base statusLine;                  // e.g. "HTTP/1.1 200 OK"
    VornVector<VornString_Base> responseNames;   // in arrival order
    VornVector<VornString_Base> responseValues;  // parallel
    VornString_Base responseBody;                // what onBody collected
    long bodyLength = 0;                         // body bytes received
    int flushes = 0;                             // XASP_FLUSH packets received
    int acks = 0;                                // XASP_ACK packets received
    long bytesSent = 0;                          // on the wire, packet headers included
    long bytesReceived = 0;                      // the same, from the server
    VornString_Base error;                       // why exchange failed; empty otherwise

    XASExchange() = default;
    XASExchange(const XASExchange&) = delete;
    XASExchange& operator=(const XASExchange&) = delete;
    virtual ~XASExchange();

    void addHeader(const VornString_Base& name, const VornString_Base& value);
    // The first response header of that name (case-insensitive), or null.
    const VornString_Base* responseHeader(const char* name) const;
    // Clears the response fields (exchange does so before it starts).
    void clearResponse();

    // Called once the response head (status and headers) is complete.
    virtual void onHead();
    // Called for every piece of the response body; appends it to
    // responseBody by default.
    virtual void onBody(const char* data, int len);
};

// connect, init and close come from ClientService: connect also makes a
// timeout > 0 the process-wide chat_timeout, which bounds every chat read
// and write of the process; none of them reports whether a connection was
// made: see connected.
class XASService : public ClientService<XASState, XASClientProtocol> {
  public:
    // The mutex must outlive the service.
    explicit XASService(pthread_mutex_t* m) : ClientService(m) {}

    // Connects if needed; when connected, sets command.result to -1 and
    // gives the state a fresh request and response. Sends nothing: -1.
    int submit(XASServiceCommand& command);
    // One whole exchange on the connection (connecting first if needed).
    // 0 when the response was read to its end (status 0 and no head when
    // the server sent the end alone). -1 with exchange.error set when there
    // is no connection, when the request cannot be sent as packets (nothing
    // is sent then and the connection stays), or when the exchange broke: a
    // lost connection, a timeout, a packet out of order, a status line
    // without a code, a body whose length differs from its Content-Length,
    // or an end of the exchange while request body was still unsent. A
    // broken exchange closes the connection; the next call reconnects.
    int exchange(XASExchange& exchange);
};

}  // namespace vorn

#endif
