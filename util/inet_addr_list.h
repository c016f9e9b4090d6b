// INET_ADDR_LIST: a growable list of IPv4 addresses (network byte order),
// used for the host's own addresses and netmasks. The list owns its array.
// Not synchronised.
#ifndef VORN_UTIL_INET_ADDR_LIST_H
#define VORN_UTIL_INET_ADDR_LIST_H

#include <netinet/in.h>

namespace vorn {

struct INET_ADDR_LIST {
    int used;               // addresses in use
    int size;               // allocated slots
    struct in_addr* addrs;  // network byte order
};

// An empty list with room for 2.
void inet_addr_list_init(INET_ADDR_LIST* list);

// Frees the array; the list must be initialised again before reuse.
void inet_addr_list_free(INET_ADDR_LIST* list);

// Appends *addr, doubling the array when full.
void inet_addr_list_append(INET_ADDR_LIST* list, struct in_addr* addr);

// Sorts by raw 32-bit value and removes duplicates.
void inet_addr_list_uniq(INET_ADDR_LIST* list);

// Appends the address of a dotted-decimal host, or every IPv4 address of the
// resolved name. Returns the number appended (0 when it does not resolve).
int inet_addr_host(INET_ADDR_LIST* list, const char* host);

}  // namespace vorn

#endif
