// inet_addr_local: the IPv4 addresses (and netmasks) of the local network
// interfaces. Failure to enumerate interfaces is fatal. Any thread.
#ifndef VORN_UTIL_INET_ADDR_LOCAL_H
#define VORN_UTIL_INET_ADDR_LOCAL_H

#include "util/inet_addr_list.h"

namespace vorn {

// Appends the address of every interface with a non-zero IPv4 address to
// addrs and, when masks is non-null, its netmask to masks. Returns the number
// of addresses appended.
int inet_addr_local(INET_ADDR_LIST* addrs, INET_ADDR_LIST* masks);

}  // namespace vorn

#endif
