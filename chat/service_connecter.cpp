// TCP connections of chat clients.
#include "chat/service_connecter.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <vector>

#include "chat/chat_io.h"
#include "config/mail_params.h"
#include "util/connect.h"
#include "util/iostuff.h"
#include "util/msg.h"
#include "util/timed_io.h"
#include "util/vstream.h"

namespace vorn {

namespace {

// Opens IPv4 TCP connections for chat clients and tears them down again. ServiceConnecter::connect
// runs the protocol's first hook, resolves the host, lets socketConnect produce a blocking
// descriptor, and wraps that in a stream whose waiting is done by the kernel's socket time limits.
// The state is then bound to the stream, and afterConnect may still refuse, which goes through the
// ordinary close. ServiceConnecter::close works in the reverse order and needs the stream open
// until the state has been reset. Errno is carried past logging and cleanup, so a caller sees why
// the connect failed.
int socket_read(int fd, void* buf, unsigned len, int, void*) {
    for (;;) {
        ssize_t n = recv(fd, buf, len, 0);
        if (n < 0 && errno == EINTR) continue;
        // An expired receive limit shows up as EAGAIN on a blocking socket. This mapping holds
        // just while the descriptor is blocking: on a non-blocking one, "no data yet" would be
        // reported as a timeout at once.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) errno = ETIMEDOUT;
        return static_cast<int>(n);
    }
}

int socket_write(int fd, void* buf, unsigned len, int, void*) {
    for (;;) {
        // A short count is returned as it is, so sending the rest is up to the stream layer. After
        // an interrupted call the retry starts with a fresh time limit.
        ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) errno = ETIMEDOUT;
        return static_cast<int>(n);
    }
}

}  // namespace

int chat_socket_io(VSTREAM* stream, int timeout) {
    struct timeval tv;
    // To the kernel a zero timeval means no limit, so 0 and negative timeouts both wait without
    // end.
    tv.tv_sec = timeout > 0 ? timeout : 0;
    tv.tv_usec = 0;
    const int fd = vstream_fileno(stream);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) < 0)
        return -1;
    vstream_control(stream, VSTREAM_CTL_READ_FN, socket_read, VSTREAM_CTL_WRITE_FN, socket_write,
                    VSTREAM_CTL_END);
    return 0;
}

int socketConnect(const char* host, in_addr* addr, int port, int timeout) {
    const char* myname = "socketConnect";
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, addr, dotted, sizeof(dotted));

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) msg_fatal("%s: socket: %m", myname);
    if (msg_verbose) msg_info("%s: trying: %s[%s] port %d...", myname, host, dotted, port);

    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr = *addr;

    int rc;
    if (timeout < 1) {
        rc = sane_connect(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin));
    } else {
        // A blocking connect could not be bounded by timeout. Blocking mode comes back afterwards
        // because socket_read and socket_write depend on it, and errno is saved since switching
        // modes may overwrite it.
        non_blocking(fd, 1);
        rc = timed_connect(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin), timeout);
        const int saved = errno;
        non_blocking(fd, 0);
        errno = saved;
    }
    if (rc < 0) {
        const int saved = errno;
        if (msg_verbose)
            msg_info("%s: connect to %s[%s] port %d error.", myname, host, dotted, port);
        ::close(fd);
        errno = saved;
        return -1;
    }
    msg_notice("connected to %s[%s] port %d", host, dotted, port);
    return fd;
}

// The empty reset() closes nothing, so the owner must call close() first, as ClientService's
// destructor does.
ServiceConnecter::~ServiceConnecter() { reset(); }

void ServiceConnecter::init() {}

void ServiceConnecter::reset() {}

int ServiceConnecter::connect(const VornString_Base& host, int port, int timeout) {
    // The hook runs before the arguments are checked, so it also runs for an empty host or a port
    // such as 70000, where no socket is opened.
    protocol->beforeConnect();
    int fd = -1;
    if (!host.empty() && port >= 1 && port <= 65535) {
        struct in_addr addr;
        if (inet_pton(AF_INET, host.c_str(), &addr) == 1) {
            fd = socketConnect(host.c_str(), &addr, port, timeout);
        } else {
            // The reentrant resolver: client services may live in threads.
            struct hostent he, *hp = nullptr;
            int herr = 0;
            std::vector<char> work(8192);
            // The work area doubles from 8192 bytes up to 1048576, which is still tried; if that
            // is too small as well, hp stays null and the lookup counts as failed. The result
            // points into work, which must therefore outlive the address loop.
            while (gethostbyname_r(host.c_str(), &he, work.data(), work.size(), &hp, &herr) ==
                       ERANGE &&
                   work.size() < (1u << 20))
                work.resize(work.size() * 2);
            if (hp == nullptr) {
                if (msg_verbose)
                    msg_info("%s: gethostbyname(\"%s\") return error", "lookupConnect",
                             host.c_str());
            } else if (hp->h_addrtype != AF_INET || hp->h_length != 4) {
                msg_error("%s: gethostbyname(\"%s\") unknown address type %d", "lookupConnect",
                          host.c_str(), hp->h_addrtype);
            } else {
                // Each address gets the full timeout: three silent addresses with a limit of 30
                // seconds can take 90. The first one that connects ends the loop.
                for (char** ap = hp->h_addr_list; *ap && fd <= 0; ++ap) {
                    struct in_addr a;
                    memcpy(&a, *ap, sizeof(a));
                    fd = socketConnect(host.c_str(), &a, port, timeout);
                }
            }
        }
    }
    if (fd <= 0) {
        const int saved = errno;
        if (msg_verbose) msg_info("failed to connect to %s port %d", host.c_str(), port);
        errno = saved;
        return -1;
    }
    VSTREAM* stream = vstream_fdopen(fd, O_RDWR);
    // Without a time limit a silent server would hold the client for ever.
    chat_timeout_setup(stream, var_chat_timeout);
    // The timeout parameter bounded the connect alone; reads and writes from here on use
    // var_chat_timeout.
    chat_socket_io(stream, var_chat_timeout);
    state->initState(stream, "tcp");
    state->port = port;
    if (protocol->afterConnect() != 0) {
        close();
        return -1;
    }
    return 0;
}

void ServiceConnecter::close() {
    if (state->stateMode == 5) return;
    protocol->beforeClose();
    // resetChat may have to drain an unread body from the connection, so both resets come before
    // the stream is closed. Clearing the pointer afterwards keeps a second close() from closing
    // the stream twice.
    state->resetChat();
    state->resetState();
    if (state->stream) {
        vstream_fclose(state->stream);
        state->stream = nullptr;
    }
    protocol->afterClose();
}

}  // namespace vorn
