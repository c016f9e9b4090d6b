// ChatState: initialisation, peer identification and reset of a chat state.
#include "chat/chat_state.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "chat/chat_request.h"
#include "config/mail_params.h"
#include "config/valid_hostname.h"
#include "util/msg.h"
#include "util/mymalloc.h"
#include "util/stringops.h"

namespace vorn {

// Sets up, identifies and clears the state of one chat connection. initState stores the stream
// before calling initPeer, which asks that stream's socket for the peer and fills name, addr,
// namaddr and peerCode. resetChat clears what belongs to one exchange but keeps the peer and
// errorCount, so errors add up over the connection. resetState frees the owned strings and the
// line buffer, and leaves the stream open.
void ChatState::initState(VSTREAM* st, const char* serviceName) {
    if (initStatus == CHAT_INIT_DONE) return;
    chatError = CHAT_ERR_NONE;
    stream = st;
    // A second initState on a state that a derived class never marked done
    // must not leak what the first one allocated.
    if (service) myfree(service);
    service = mystrdup(serviceName ? serviceName : "");
    if (buffer) vstring_free(buffer);
    buffer = vstring_alloc(256);
    errorCount = 0;
    reason.clear();
    quit = messageCount = contentLength = contentLeft = contentLimited = responded = 0;
    initPeer();
}

void ChatState::initRequestResponse(int) {}

ChatState::~ChatState() {
    // Virtual dispatch is off in a destructor: this is the base version; a
    // derived destructor has already run its own.
    ChatState::resetState();
}

void ChatState::resetState() {
    // In this mode nothing is released, neither by an explicit call nor from the destructor.
    if (stateMode == 4) return;
    if (service) {
        myfree(service);
        // Cleared because resetState can run twice, once from do_service and again from the
        // destructor.
        service = nullptr;
    }
    if (buffer) buffer = vstring_free(buffer);
    resetPeer();
}

void ChatState::resetChat() {
    // Must come before contentLeft is zeroed below: the drain takes its length from it, and an
    // undrained body would be read as the next request. The drain can also set quit, chatError or
    // reason, which the following lines wipe.
    if (ChatRequest* request = getRequest()) request->readContentLeftdata();
    quit = 0;
    chatError = CHAT_ERR_NONE;
    reason.clear();
    messageCount = contentLength = contentLeft = contentLimited = responded = 0;
}

char* ChatState::getRequestCommand() { return nullptr; }

char* ChatState::getMailAddress() { return nullptr; }

static const char* hostname_error_text(int herr) {
    switch (herr) {
        case TRY_AGAIN:
            return "Host not found, try again";
        case HOST_NOT_FOUND:
            return "Host not found";
        case NO_DATA:
            return "Host name has no address";
        case NO_RECOVERY:
            return "Name server failure";
        default:
            // Other resolver codes, such as an internal failure, leave their detail in errno.
            return strerror(errno);
    }
}

void ChatState::initPeer() {
    // Frees the previous peer's strings first, so calling this again leaks nothing.
    resetPeer();
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    memset(&ss, 0, sizeof(ss));
    int err = 0;
    // Without a stream no descriptor is touched, and ENOTSOCK leads to the local peer branch
    // below.
    if (stream == nullptr || getpeername(vstream_fileno(stream), (struct sockaddr*)&ss, &len) < 0)
        err = stream ? errno : ENOTSOCK;

    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    int family = ss.ss_family;
    if (err == 0 && family == AF_INET) {
        memcpy(&sin, &ss, sizeof(sin));
    } else if (err == 0 && family == AF_INET6) {
        // An IPv6 peer is remote: it must not pass for the local host. A
        // mapped IPv4 address is that IPv4 peer.
        const struct sockaddr_in6* sin6 = (const struct sockaddr_in6*)&ss;
        if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
            sin.sin_family = AF_INET;
            // A mapped address keeps its IPv4 part in the last four of its sixteen bytes, hence
            // index 12.
            memcpy(&sin.sin_addr, &sin6->sin6_addr.s6_addr[12], sizeof(sin.sin_addr));
            family = AF_INET;
        }
    }

    if (err == ECONNABORTED || err == ECONNRESET) {
        // The connection broke before the peer could be read. It gets its own branch because the
        // general error branch below would call it localhost.
        name = mystrdup("unknown");
        addr = mystrdup("unknown");
        peerCode = CHAT_PEER_PERM;
    } else if (err == 0 && family == AF_INET6) {
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &((const struct sockaddr_in6*)&ss)->sin6_addr, text, sizeof(text));
        // No name lookup is done for IPv6, so the name stays unknown and the code permanent.
        name = mystrdup("unknown");
        addr = mystrdup(text);
        peerCode = CHAT_PEER_PERM;
    } else if (err != 0 || family != AF_INET) {
        // Reached with no stream, with any other getpeername error, and for families that are not
        // IP, such as a Unix-domain socket. All of these count as the local host.
        name = mystrdup("localhost");
        addr = mystrdup("127.0.0.1");
        peerCode = CHAT_PEER_OK;
    } else {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &sin.sin_addr, text, sizeof(text));
        addr = mystrdup(text);
        if (!var_client_peer_init) {
            // With lookups turned off the name is empty rather than unknown, so namaddr is just
            // the bracketed address.
            name = mystrdup("");
            peerCode = CHAT_PEER_PERM;
        } else {
            struct hostent* hp =
                gethostbyaddr((const char*)&sin.sin_addr, sizeof(sin.sin_addr), AF_INET);
            if (hp == nullptr) {
                name = mystrdup("unknown");
                peerCode = (h_errno == TRY_AGAIN) ? CHAT_PEER_TEMP : CHAT_PEER_PERM;
            } else if (valid_hostaddr(hp->h_name, 0)) {
                // A name that is itself an address proves nothing about the host and could be
                // mistaken for addr.
                msg_warn("numeric result %s in address->name lookup for %s", hp->h_name, addr);
                name = mystrdup("unknown");
                peerCode = CHAT_PEER_PERM;
            } else if (!valid_hostname(hp->h_name, 0)) {
                name = mystrdup("unknown");
                peerCode = CHAT_PEER_PERM;
            } else {
                // The resolver reuses its result area: keep a copy of the
                // name before the forward lookup.
                name = mystrdup(hp->h_name);
                // Provisional: the name comes from whoever controls the address's reverse zone, so
                // it stands only if the forward lookup below leads back to the same address.
                peerCode = CHAT_PEER_OK;
                hp = gethostbyname(name);
                const char* failed = nullptr;
                if (hp == nullptr) {
                    msg_warn("%s: hostname %s verification failed: %s", addr, name,
                             hostname_error_text(h_errno));
                    peerCode = (h_errno == TRY_AGAIN) ? CHAT_PEER_TEMP : CHAT_PEER_PERM;
                    // Only whether failed is null matters; its text is not used.
                    failed = "";
                } else if (hp->h_length != (int)sizeof(sin.sin_addr)) {
                    // This check comes first because the comparison below reads four bytes from
                    // each listed address.
                    msg_warn("%s: hostname %s verification failed: bad address size %d", addr, name,
                             hp->h_length);
                    peerCode = CHAT_PEER_PERM;
                    failed = "";
                } else {
                    int listed = 0;
                    for (char** ap = hp->h_addr_list; *ap; ap++) {
                        // A host may have several addresses; one match is enough.
                        if (memcmp(*ap, &sin.sin_addr, sizeof(sin.sin_addr)) == 0) {
                            listed = 1;
                            break;
                        }
                    }
                    if (!listed) {
                        msg_warn("%s: address not listed for hostname %s", addr, name);
                        peerCode = CHAT_PEER_PERM;
                        failed = "";
                    }
                }
                if (failed) {
                    // Replaced only now, so that the warnings above could still show the claimed
                    // name.
                    myfree(name);
                    name = mystrdup("unknown");
                }
            }
        }
    }
    // Every branch above has set both name and addr. The cast matters because the variable
    // argument list ends at a null pointer, and a plain 0 would be passed as an int.
    namaddr = concatenate(name, "[", addr, "]", (char*)0);
}

void ChatState::resetPeer() {
    // Starts an empty memo, so nothing remembered for one peer is applied to the next.
    checkMemo = ChatCheckMemo();
    if (name) {
        myfree(name);
        name = nullptr;
    }
    if (addr) {
        myfree(addr);
        addr = nullptr;
    }
    if (namaddr) {
        myfree(namaddr);
        namaddr = nullptr;
    }
}

void ChatState::setReason(const char* format, ...) {
    char buf[1024];
    memset(buf, 0, sizeof(buf));
    va_list ap;
    va_start(ap, format);
    // Longer text is cut at 1023 characters. Formatting into a local buffer first lets the
    // arguments point into the current reason.
    vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    reason.set(buf);
}

// Sets no jump itself; it only reports whether the stream has an exception buffer, 0 if so and -1
// if not.
int ChatState::setJump() { return (stream && stream->except_buf) ? 0 : -1; }

}  // namespace vorn
