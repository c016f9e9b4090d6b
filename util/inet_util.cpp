// Endpoint text parsing and IPv4 name and service resolution.
#include "util/inet_util.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "util/msg.h"
#include "util/mymalloc.h"
#include "util/stringops.h"

namespace vorn {

char* inet_parse(const char* addr, char** host, char** port) {
    char* buf = mystrdup(addr);
    char* cp = strrchr(buf, ':');
    if (cp != nullptr) {
        *cp++ = 0;
        *host = buf;
        *port = cp;
    } else {
        *host = buf + strlen(buf);  // the empty text at the end of the copy
        *port = buf;
    }
    return buf;
}

in_addr_t find_inet_addr(const char* host) {
    struct in_addr addr;
    // 0.0.0.0 and 255.255.255.255 are never used as given: they go to the
    // resolver like any other name.
    if (inet_pton(AF_INET, host, &addr) == 1 && addr.s_addr != INADDR_ANY &&
        addr.s_addr != INADDR_NONE)
        return addr.s_addr;
    struct hostent* hp = gethostbyname(host);
    if (hp == nullptr) msg_fatal("host not found: %s", host);
    if (hp->h_addrtype != AF_INET) msg_fatal("unexpected address family: %d", hp->h_addrtype);
    if (hp->h_length != (int)sizeof(addr)) msg_fatal("unexpected address length %d", hp->h_length);
    memcpy(&addr, hp->h_addr_list[0], sizeof(addr));
    return addr.s_addr;
}

int find_inet_port(const char* service, const char* proto) {
    // A number out of the port range is not silently wrapped: it is looked
    // up as a name and so fails like any unknown service.
    if (alldig(service) && strlen(service) <= 5) {
        long port = strtol(service, nullptr, 10);
        if (port > 0 && port <= 65535) return htons((uint16_t)port);
    }
    struct servent* sp = getservbyname(service, proto);
    if (sp == nullptr) msg_fatal("unknown service: %s/%s", service, proto);
    return sp->s_port;
}

}  // namespace vorn
