// Endpoint texts "host:port" and their resolution to IPv4 addresses and
// ports. Resolution failures are fatal: callers are servers that cannot run
// without their configured endpoints. Any thread (uses the resolver).
#ifndef VORN_UTIL_INET_UTIL_H
#define VORN_UTIL_INET_UTIL_H

#include <netinet/in.h>

namespace vorn {

// Copies addr and splits the copy at the last ':'; without ':' the whole
// text is the port and the host is empty. Returns the copy (caller myfrees
// it); *host and *port point into it.
char* inet_parse(const char* addr, char** host, char** port);

// IPv4 address of host in network byte order: dotted decimal (other than
// 0.0.0.0 and 255.255.255.255) is used as is, anything else is resolved.
// Unknown hosts are fatal.
in_addr_t find_inet_addr(const char* host);

// Port in network byte order: a non-zero decimal number, else a service name
// for proto. Unknown services are fatal.
int find_inet_port(const char* service, const char* proto);

}  // namespace vorn

#endif
