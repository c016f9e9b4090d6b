// Test support of the xas suite: an XASState bound to one end of a
// socketpair, so that a scripted front end can write packets by hand and read
// back exactly the bytes the server side sent. pk() builds one packet from a
// code and a payload without using the library's own header code.
#ifndef VORN_TESTS_XAS_XAS_WIRE_H
#define VORN_TESTS_XAS_XAS_WIRE_H

#include <string>
#include <vector>

#include "xas/xas_state.h"

namespace vorn_test {

// One packet: the code, three length bytes (most significant first), payload.
std::string pk(char code, const std::string& payload = "");

// A packet as read back from the wire.
struct Packet {
    char code;
    std::string payload;
    bool operator==(const Packet& o) const { return code == o.code && payload == o.payload; }
};
// Splits wire bytes into packets; a cut tail becomes a packet with code '?'
// holding the leftover bytes, so a test sees it.
std::vector<Packet> split_packets(const std::string& bytes);
// The codes of the packets, as a string ("SHVG...").
std::string codes_of(const std::vector<Packet>& packets);

class XasWire {
  public:
    // timeout: the chat stream's I/O time limit in seconds.
    explicit XasWire(int timeout = 2);
    ~XasWire();
    XasWire(const XasWire&) = delete;
    XasWire& operator=(const XasWire&) = delete;

    // Writes bytes as the front end; close_peer() ends its output.
    void feed(const std::string& bytes);
    void close_peer();
    // Flushes the state's stream, then reads what reached the front end
    // within timeout_ms (all of it once the stream has nothing pending).
    std::string peer_read(int timeout_ms = 200);

    vorn::XASState state;
    int peer = -1;
};

}  // namespace vorn_test

#endif
