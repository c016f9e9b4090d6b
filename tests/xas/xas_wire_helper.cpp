// Socketpair-backed XAS state and packet helpers for the xas suite.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "chat/chat_io.h"
#include "util/vstream.h"
#include "xas_wire.h"

namespace vorn_test {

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
        const unsigned char* h = reinterpret_cast<const unsigned char*>(bytes.data() + p);
        const size_t n = (size_t(h[1]) << 16) | (size_t(h[2]) << 8) | h[3];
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

XasWire::XasWire(int timeout) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0) abort();
    peer = fds[1];
    vorn::VSTREAM* stream = vorn::vstream_fdopen(fds[0], O_RDWR);
    // A bounded wait: a reader that asks for more than was fed fails the
    // test instead of hanging it.
    vorn::chat_timeout_setup(stream, timeout);
    state.initState(stream, "test");
}

XasWire::~XasWire() {
    vorn::VSTREAM* stream = state.stream;
    state.resetState();
    if (stream) vorn::vstream_fclose(stream);
    if (peer >= 0) close(peer);
}

void XasWire::feed(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(peer, bytes.data() + done, bytes.size() - done);
        if (n <= 0) abort();
        done += static_cast<size_t>(n);
    }
}

void XasWire::close_peer() { shutdown(peer, SHUT_WR); }

std::string XasWire::peer_read(int timeout_ms) {
    vorn::vstream_fflush(state.stream);
    std::string got;
    for (;;) {
        struct pollfd pfd = {peer, POLLIN, 0};
        if (poll(&pfd, 1, timeout_ms) <= 0) break;
        char buf[65536];
        ssize_t n = read(peer, buf, sizeof(buf));
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        timeout_ms = 20;
    }
    return got;
}

}  // namespace vorn_test
