// Test support of the xps suite: an XPSState bound to one end of a
// socketpair, so that frames can be fed to the reader and the writer's bytes
// read back exactly as a peer would see them.
#ifndef VORN_TESTS_XPS_XPS_WIRE_H
#define VORN_TESTS_XPS_XPS_WIRE_H

#include <string>

#include "xps/xps_state.h"

namespace vorn_test {

class Wire {
  public:
    Wire();
    ~Wire();
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    // Writes bytes as the peer; close_peer() ends the peer's output.
    void feed(const std::string& bytes);
    void close_peer();
    // Flushes the state's stream, then reads what reached the peer within
    // timeout_ms (all of it once the stream has nothing pending).
    std::string peer_read(int timeout_ms = 200);

    vorn::XPSState state;
    int peer = -1;
};

}  // namespace vorn_test

#endif
