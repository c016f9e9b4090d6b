// Test helper: a chat state bound to one end of a socketpair, so that a
// scripted peer can write bytes by hand and read back exactly what the state's
// side sent. The xas and xps suites use it with their own state types.
#ifndef VORN_TESTS_COMMON_STATE_WIRE_H
#define VORN_TESTS_COMMON_STATE_WIRE_H

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "chat/chat_io.h"
#include "util/vstream.h"

namespace vorn_test {

template <class State>
class StateWire {
  public:
    // timeout: the chat stream's I/O time limit in seconds. A bounded wait:
    // a reader that asks for more than was fed fails the test instead of
    // hanging it.
    explicit StateWire(int timeout = 2) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0) abort();
        peer = fds[1];
        vorn::VSTREAM* stream = vorn::vstream_fdopen(fds[0], O_RDWR);
        vorn::chat_timeout_setup(stream, timeout);
        state.initState(stream, "test");
    }
    ~StateWire() {
        vorn::VSTREAM* stream = state.stream;
        state.resetState();
        if (stream) vorn::vstream_fclose(stream);
        if (peer >= 0) close(peer);
    }
    StateWire(const StateWire&) = delete;
    StateWire& operator=(const StateWire&) = delete;

    // Writes bytes as the peer; close_peer() ends the peer's output.
    void feed(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(peer, bytes.data() + done, bytes.size() - done);
            if (n <= 0) abort();
            done += static_cast<size_t>(n);
        }
    }
    void close_peer() { shutdown(peer, SHUT_WR); }
    // Flushes the state's stream, then reads what reached the peer within
    // timeout_ms (all of it once the stream has nothing pending).
    std::string peer_read(int timeout_ms = 200) {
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

    State state;
    int peer = -1;
};

}  // namespace vorn_test

#endif
