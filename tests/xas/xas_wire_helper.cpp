// Packet helpers for the xas suite.
#include "xas_wire.h"

namespace vorn_test {

// The length has 24 bits, so a payload must stay below 16777216 bytes. 300 bytes give the length
// bytes 0, 1 and 44.
std::string pk(char code, const std::string& payload) {
    const size_t n = payload.size();
    std::string out;
    out += code;
    out += static_cast<char>((n >> 16) & 0xFF);
    out += static_cast<char>((n >> 8) & 0xFF);
    out += static_cast<char>(n & 0xFF);
    return out + payload;
}

std::vector<Packet> split_packets(const std::string& bytes) {
    std::vector<Packet> out;
    size_t p = 0;
    while (p < bytes.size()) {
        if (bytes.size() - p < 4) {
            out.push_back({'?', bytes.substr(p)});
            break;
        }
        // Read as unsigned, or a length byte above 127 could turn negative and spoil the sum.
        const unsigned char* h = reinterpret_cast<const unsigned char*>(bytes.data() + p);
        const size_t n = (size_t(h[1]) << 16) | (size_t(h[2]) << 8) | h[3];
        // The check above ensures that four bytes remain, so this subtraction can't wrap below
        // zero.
        if (bytes.size() - p - 4 < n) {
            out.push_back({'?', bytes.substr(p)});
            break;
        }
        out.push_back({static_cast<char>(h[0]), bytes.substr(p + 4, n)});
        p += 4 + n;
    }
    return out;
}

std::string codes_of(const std::vector<Packet>& packets) {
    std::string s;
    for (const Packet& p : packets) s += p.code;
    return s;
}

}  // namespace vorn_test
