// Growable lists of IPv4 addresses.
#include "util/inet_addr_list.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "util/msg.h"
#include "util/mymalloc.h"

namespace vorn {

// Collects IPv4 addresses in an array that doubles when full, filled one by one or from a literal
// or resolved host name. Both routes end in inet_addr_list_append, the one place that grows the
// array. A list must be initialised before its first append, because doubling the size 0 of a
// freed list would still leave no room.
void inet_addr_list_init(INET_ADDR_LIST* list) {
    list->used = 0;
    list->size = 2;
    list->addrs = (struct in_addr*)mymalloc(list->size * (int)sizeof(struct in_addr));
}

void inet_addr_list_free(INET_ADDR_LIST* list) {
    myfree((char*)list->addrs);
    list->addrs = nullptr;
    list->used = list->size = 0;
}

void inet_addr_list_append(INET_ADDR_LIST* list, struct in_addr* addr) {
    if (msg_verbose > 1) {
        char text[INET_ADDRSTRLEN];
        msg_info("%s: %s", "inet_addr_list_append",
                 inet_ntop(AF_INET, addr, text, sizeof(text)) ? text : "?");
    }
    if (list->used >= list->size) {
        list->size *= 2;
        list->addrs = (struct in_addr*)myrealloc((char*)list->addrs,
                                                 list->size * (int)sizeof(struct in_addr));
    }
    list->addrs[list->used++] = *addr;
}

namespace {

int compare_raw(const void* a, const void* b) {
    in_addr_t x = ((const struct in_addr*)a)->s_addr;
    in_addr_t y = ((const struct in_addr*)b)->s_addr;
    // Compared rather than subtracted, since the difference of two unsigned 32-bit values may not
    // fit an int.
    return x < y ? -1 : x > y ? 1 : 0;
}

}  // namespace

void inet_addr_list_uniq(INET_ADDR_LIST* list) {
    if (list->used < 2) return;
    qsort(list->addrs, list->used, sizeof(struct in_addr), compare_raw);
    int n = 1;
    // Sorting made duplicates adjacent, and n counts the addresses kept: for A, A, B the second A
    // is skipped, B moves to slot 1 and n ends at 2.
    for (int i = 1; i < list->used; i++)
        if (list->addrs[i].s_addr != list->addrs[n - 1].s_addr) list->addrs[n++] = list->addrs[i];
    list->used = n;
}

int inet_addr_host(INET_ADDR_LIST* list, const char* host) {
    struct in_addr addr;
    if (inet_pton(AF_INET, host, &addr) == 1) {
        inet_addr_list_append(list, &addr);
        return 1;
    }
    struct hostent* hp = gethostbyname(host);
    if (hp == nullptr || hp->h_addrtype != AF_INET || hp->h_length != (int)sizeof(addr)) return 0;
    int count = 0;
    for (char** ap = hp->h_addr_list; *ap; ap++) {
        // Copied out because the resolver owns the returned storage and h_addr_list holds plain
        // char pointers.
        memcpy(&addr, *ap, sizeof(addr));
        inet_addr_list_append(list, &addr);
        count++;
    }
    return count;
}

}  // namespace vorn
