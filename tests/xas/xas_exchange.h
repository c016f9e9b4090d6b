// Test support of the xas suite: one exchange on a scripted connection. The
// front end's packets are written by hand (pk), the runner request and
// response are built on the wire's state as the dispatcher builds them, and
// the limits of the xas module can be changed for one test.
#ifndef VORN_TESTS_XAS_XAS_EXCHANGE_H
#define VORN_TESTS_XAS_XAS_EXCHANGE_H

#include <string>

#include "xas/runner_request.h"
#include "xas/runner_response.h"
#include "xas/xas_state.h"
#include "xas_wire.h"

namespace vorn_test {

// Sets a parameter variable for one scope.
class ScopedVar {
  public:
    ScopedVar(int& var, int value) : var_(var), saved_(var) { var = value; }
    ~ScopedVar() { var_ = saved_; }
    ScopedVar(const ScopedVar&) = delete;
    ScopedVar& operator=(const ScopedVar&) = delete;

  private:
    int& var_;
    int saved_;
};

// The objects of one exchange, built as the dispatcher builds them (the
// response is destroyed before the request).
struct Exchange {
    explicit Exchange(int timeout = 2)
        : wire(timeout), request(wire.state), response(wire.state, request) {
        request.response = &response;
        response.setStatus(200);
        response.setContentType(vorn::VornString_Base("text/html"));
    }
    // Feeds the packets and reads the header phase and parameters.
    void start(const std::string& packets) {
        wire.feed(packets);
        request.handleConnection();
    }
    // Ends the exchange and returns every packet the front end received.
    std::vector<Packet> finish() {
        request.finishConnection();
        return split_packets(wire.peer_read());
    }

    XasWire wire;
    vorn::RunnerRequest request;
    vorn::RunnerResponse response;
};

// Packets of a GET of uri ending the header phase with XASP_END.
inline std::string get_of(const std::string& uri) {
    return pk('d', "GET") + pk('o', uri) + pk('Z');
}

inline std::string str(const vorn::VornString_Base& s) { return std::string(s.data(), s.length()); }

}  // namespace vorn_test

#endif
