// Own addresses and netmasks chosen by inet_interfaces, and the default of
// mynetworks computed from them.

#include "config/own_inet_addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include "config/mail_params.h"
#include "util/inet_addr_list.h"
#include "util/inet_addr_local.h"
#include "util/msg.h"
#include "util/mymalloc.h"
#include "util/name_mask.h"
#include "util/stringops.h"
#include "util/vstring.h"

namespace vorn {

// Computes the machine's own addresses and netmasks once and derives a network list text from
// them. Both list getters go through own_inet_fill(), which runs own_inet_addr_init() on first
// use; mynetworks() reads the two lists side by side and caches its text. An address and its
// netmask share one index, so neither list may be reordered or shortened alone. Configuration
// parameters must be set before the first call, since later changes have no effect on filled lists
// or cached text.
static INET_ADDR_LIST addr_list;
static INET_ADDR_LIST mask_list;
static int own_lists_filled;
static VSTRING* mynetworks_result;
// Source of the interface data, replaceable for tests; it is read only while the lists are being
// filled.
static OWN_INET_LOCAL_FN local_fn = inet_addr_local;

static const NAME_MASK mask_styles[] = {
    {"class", MASK_STYLE_CLASS},
    {"subnet", MASK_STYLE_SUBNET},
    {"host", MASK_STYLE_HOST},
    {nullptr, 0},
};

void own_inet_addr_init(INET_ADDR_LIST* addrs, INET_ADDR_LIST* masks) {
    // Empty both lists; the caller owns them.
    addrs->used = 0;
    masks->used = 0;

    // With "all" the enumerator fills both lists directly, so the pairing by index comes from it
    // and no lookup is needed.
    if (strcasecmp(var_inet_interfaces, "all") == 0) {
        if (local_fn(addrs, masks) == 0) msg_fatal("could not find any active network interfaces");
        return;
    }

    char* hosts = mystrdup(var_inet_interfaces);
    char* bufp = hosts;
    char* host;
    while ((host = mystrtok(&bufp, " \t,")) != nullptr)
        if (inet_addr_host(addrs, host) == 0)
            msg_fatal("config variable %s: host not found: %s", VAR_INET_INTERFACES, host);
    myfree(hosts);
    // Duplicates, such as two names for one address, have to go before the netmasks are collected;
    // removing them later would break the pairing by index.
    inet_addr_list_uniq(addrs);

    // Every named address must belong to a local interface; its netmask
    // comes from that interface.
    INET_ADDR_LIST local_addrs;
    INET_ADDR_LIST local_masks;
    inet_addr_list_init(&local_addrs);
    inet_addr_list_init(&local_masks);
    if (local_fn(&local_addrs, &local_masks) == 0)
        msg_fatal("could not find any active network interfaces");
    // Appends one netmask per address in list order. The inner loop stops at the matching
    // interface, so nlocal equal to local_addrs.used means that none was found, which is fatal.
    for (int nvirtual = 0; nvirtual < addrs->used; nvirtual++) {
        int nlocal;
        for (nlocal = 0; nlocal < local_addrs.used; nlocal++)
            if (addrs->addrs[nvirtual].s_addr == local_addrs.addrs[nlocal].s_addr) break;
        if (nlocal >= local_addrs.used)
            msg_fatal("parameter %s: no local interface found for %s", VAR_INET_INTERFACES,
                      inet_ntoa(addrs->addrs[nvirtual]));
        inet_addr_list_append(masks, &local_masks.addrs[nlocal]);
    }
    inet_addr_list_free(&local_addrs);
    inet_addr_list_free(&local_masks);
}

// The flag is set only after both lists are complete; the getters hand out pointers to the static
// lists, which callers must not free.
static void own_inet_fill() {
    if (!own_lists_filled) {
        inet_addr_list_init(&addr_list);
        inet_addr_list_init(&mask_list);
        own_inet_addr_init(&addr_list, &mask_list);
        own_lists_filled = 1;
    }
}

INET_ADDR_LIST* own_inet_addr_list() {
    own_inet_fill();
    return &addr_list;
}

INET_ADDR_LIST* own_inet_mask_list() {
    own_inet_fill();
    return &mask_list;
}

const char* mynetworks() {
    if (mynetworks_result != nullptr) return vstring_str(mynetworks_result);

    int junk = name_mask("mynetworks mask style", mask_styles, var_mynetworks_style);
    // Comparing with each single bit also rejects a combination: class and host together would
    // give 5, which equals none of the three.
    if (junk != MASK_STYLE_CLASS && junk != MASK_STYLE_SUBNET && junk != MASK_STYLE_HOST)
        msg_fatal("bad %s value: %s; specify exactly one value", VAR_MYNETWORKS_STYLE,
                  var_mynetworks_style);

    VSTRING* result = vstring_alloc(20);
    INET_ADDR_LIST* addrs = own_inet_addr_list();
    INET_ADDR_LIST* masks = own_inet_mask_list();

    for (int i = 0; i < addrs->used; i++) {
        // Host byte order is needed because the class tests and the masks below work on the
        // numeric value of the address.
        uint32_t addr = ntohl(addrs->addrs[i].s_addr);
        uint32_t mask;
        int shift;

        switch (junk) {
            case MASK_STYLE_CLASS:
                if ((addr & 0x80000000u) == 0) {
                    mask = 0xff000000u;
                    shift = 8;
                } else if ((addr & 0xc0000000u) == 0x80000000u) {
                    mask = 0xffff0000u;
                    shift = 16;
                } else if ((addr & 0xe0000000u) == 0xc0000000u) {
                    mask = 0xffffff00u;
                    shift = 24;
                } else if ((addr & 0xf0000000u) == 0xe0000000u) {
                    mask = 0xf0000000u;
                    shift = 4;
                } else {
                    msg_fatal("%s: bad address class: %s", "mynetworks",
                              inet_ntoa(addrs->addrs[i]));
                }
                break;
            case MASK_STYLE_SUBNET: {
                mask = ntohl(masks->addrs[i].s_addr);
                int zeros = 0;
                while (zeros < 32 && (mask & (1u << zeros)) == 0) zeros++;
                shift = 32 - zeros;
                break;
            }
            default:  // MASK_STYLE_HOST
                mask = 0xffffffffu;
                shift = 32;
                break;
        }
        struct in_addr net;
        // Clearing the host bits matters to match_hostaddr(), which refuses a net/mask pattern
        // that still has some. Two addresses in one network produce the same entry twice.
        net.s_addr = htonl(addr & mask);
        vstring_sprintf_append(result, "%s/%d ", inet_ntoa(net), shift);
    }
    if (msg_verbose) msg_info("%s: %s", "mynetworks", vstring_str(result));
    mynetworks_result = result;
    return vstring_str(result);
}

// Lists already filled keep their old contents; call own_inet_reset_for_testing() as well to make
// the new function take effect.
void own_inet_set_local_fn_for_testing(OWN_INET_LOCAL_FN fn) {
    local_fn = fn ? fn : inet_addr_local;
}

// Frees the lists only if they were filled, as they are not initialized before that. Pointers
// obtained earlier from the getters or mynetworks() are stale afterwards; the chosen enumerator is
// kept.
void own_inet_reset_for_testing() {
    if (own_lists_filled) {
        inet_addr_list_free(&addr_list);
        inet_addr_list_free(&mask_list);
        own_lists_filled = 0;
    }
    if (mynetworks_result != nullptr) mynetworks_result = vstring_free(mynetworks_result);
}

}  // namespace vorn
