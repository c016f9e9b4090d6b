// The server side of XASP: the chat protocol that a service program hands
// to do_service beside an XASState. Each dispatchRequest performs one whole
// exchange: it reads the relayed request, runs the servlet the container
// picks for its URI, and sends the response back as packets. Used by the
// one thread of the conversation.
#ifndef VORN_XAS_XAS_SERVER_H
#define VORN_XAS_XAS_SERVER_H

#include <memory>

#include "core/vornstring.h"
#include "xas/xas_state.h"

namespace vorn {

class XASServerProtocol : public XASProtocol {
  public:
    XASServerProtocol();
    explicit XASServerProtocol(XASState* st);
    ~XASServerProtocol() override;

    // One exchange: header phase and parameters, then the servlet
    // container, then the response head and body (only when the servlet
    // asked for an output stream or writer), the drain of unread body and
    // XASP_END. A failed header phase is logged and the servlet still runs
    // on what was read. The exchange's objects are destroyed (sending what
    // the servlet wrote) also when the servlet throws; the exception then
    // passes on. The runner request and response belong to the protocol
    // object and serve every exchange of its conversation: each exchange
    // ends them as their destruction would and leaves them as new ones (the
    // servlet adapters stay on the call's stack).
    //
    // Two conditions end the conversation after the exchange (the state's
    // quit is set): the request cleared keepAlive (the front end sent
    // XASP_CLOSE, or the header phase was broken, so the packets that follow
    // cannot be trusted to start an exchange); and a connection that ended
    // before a single byte of a new request, which is the normal end of a
    // conversation and is not handed to a servlet at all.
    void dispatchRequest() override;

  private:
    struct Exchange;
    std::unique_ptr<Exchange> exchange;  // made on the first exchange
};

// Named XAS commands; the library has none.
struct XAS_COMMAND;

class XASServerCommands {
  public:
    // Both answer 0 (no command) for every name and leave found unchanged.
    int queryDefaultCommand(const VornString_Base& name);
    int queryXASCommand(const VornString_Base& name, XAS_COMMAND** found);
};

}  // namespace vorn

#endif
