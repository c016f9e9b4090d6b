// The system's own IPv4 addresses and netmasks, and the mynetworks default.
//
// Owns two process-wide lists, filled on first use from the interfaces the
// parameter inet_interfaces selects, and the cached mynetworks() text. Read
// by the master (listen addresses) and the access restrictions.
// Single-threaded, like the rest of start-up.
#ifndef VORN_CONFIG_OWN_INET_ADDR_H
#define VORN_CONFIG_OWN_INET_ADDR_H

namespace vorn {

struct INET_ADDR_LIST;

// Fills `addr_list` and `mask_list` (emptied first) with the addresses that
// inet_interfaces names ("all": every active interface) and, at the same
// index, their netmasks. Unknown names, addresses of no local interface and
// a machine without interfaces are fatal.
void own_inet_addr_init(INET_ADDR_LIST* addr_list, INET_ADDR_LIST* mask_list);

// The process-wide own address list / netmask list (filled on first use).
INET_ADDR_LIST* own_inet_addr_list();
INET_ADDR_LIST* own_inet_mask_list();

// The default of the parameter mynetworks: "net/bits " for every own
// address in the style of mynetworks_style ("class", "subnet" or "host"),
// every entry followed by one blank. Computed once; the text stays owned
// by this module. A bad style is fatal.
const char* mynetworks();

// Mask style bits of mynetworks_style.
constexpr int MASK_STYLE_CLASS = 1;
constexpr int MASK_STYLE_SUBNET = 2;
constexpr int MASK_STYLE_HOST = 4;

// Test hooks. The enumerator replaces inet_addr_local() (same contract:
// append addresses and, when `masks` is given, netmasks; return the number
// of addresses); null restores it. The reset forgets both lists and the
// mynetworks() text so that the next call computes them again.
typedef int (*OWN_INET_LOCAL_FN)(INET_ADDR_LIST* addrs, INET_ADDR_LIST* masks);
void own_inet_set_local_fn_for_testing(OWN_INET_LOCAL_FN fn);
void own_inet_reset_for_testing();

}  // namespace vorn

#endif
