// Socketpair-backed XPS state for the xps suite.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "chat/chat_io.h"
#include "util/vstream.h"
#include "xps_wire.h"

namespace vorn_test {

Wire::Wire() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0) abort();
    peer = fds[1];
    vorn::VSTREAM* stream = vorn::vstream_fdopen(fds[0], O_RDWR);
    // A bounded wait: a reader that asks for more than was fed fails the
    // test instead of hanging it.
    vorn::chat_timeout_setup(stream, 2);
    state.initState(stream, "test");
}

Wire::~Wire() {
    vorn::VSTREAM* stream = state.stream;
    state.resetState();
    if (stream) vorn::vstream_fclose(stream);
    if (peer >= 0) close(peer);
}

void Wire::feed(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(peer, bytes.data() + done, bytes.size() - done);
        if (n <= 0) abort();
        done += static_cast<size_t>(n);
    }
}

void Wire::close_peer() { shutdown(peer, SHUT_WR); }

std::string Wire::peer_read(int timeout_ms) {
    vorn::vstream_fflush(state.stream);
    std::string got;
    for (;;) {
        struct pollfd pfd = {peer, POLLIN, 0};
        if (poll(&pfd, 1, timeout_ms) <= 0) break;
        char buf[4096];
        ssize_t n = read(peer, buf, sizeof(buf));
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        timeout_ms = 20;
    }
    return got;
}

}  // namespace vorn_test
