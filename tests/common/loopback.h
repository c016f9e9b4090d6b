// Loopback TCP helpers for tests and benchmarks: a port nobody listens on
// and a client connection to 127.0.0.1. Header-only and free of the test
// framework, so a benchmark may include it as well.
#ifndef VORN_TESTS_COMMON_LOOPBACK_H
#define VORN_TESTS_COMMON_LOOPBACK_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vorn_test {

// An unused loopback TCP port: one the kernel picked and released again.
inline int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin));
    socklen_t len = sizeof(sin);
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&sin), &len);
    close(fd);
    return ntohs(sin.sin_port);
}

// A connection to 127.0.0.1:port; -1 on failure.
inline int connect_tcp(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace vorn_test

#endif
