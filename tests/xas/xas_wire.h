// Test support of the xas suite: an XASState bound to one end of a
// socketpair, so that a scripted front end can write packets by hand and read
// back exactly the bytes the server side sent. pk() builds one packet from a
// code and a payload without using the library's own header code.
#ifndef VORN_TESTS_XAS_XAS_WIRE_H
#define VORN_TESTS_XAS_XAS_WIRE_H

#include <string>
#include <vector>

#include "common/state_wire.h"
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

// The state on the server's side; the peer is the front end.
using XasWire = StateWire<vorn::XASState>;

}  // namespace vorn_test

#endif
