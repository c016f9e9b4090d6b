// Enumeration of the IPv4 addresses of the local interfaces.
#include "util/inet_addr_local.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/msg.h"
#include "util/mymalloc.h"

namespace vorn {

int inet_addr_local(INET_ADDR_LIST* addrs, INET_ADDR_LIST* masks) {
    const char* myname = "inet_addr_local";
    int initial_count = addrs->used;

    int sock = socket(PF_INET, SOCK_DGRAM, 0);
    if (sock < 0) msg_fatal("%s: socket: %m", myname);

    // The kernel does not say how much room the list needs, and may fill the
    // buffer exactly; a result using less than half of it is known complete.
    int size = 1024;
    char* buf = mymalloc(size);
    struct ifconf ifc;
    for (;;) {
        ifc.ifc_len = size;
        ifc.ifc_buf = buf;
        if (ioctl(sock, SIOCGIFCONF, (char*)&ifc) < 0) {
            if (errno != EINVAL) msg_fatal("%s: ioctl SIOCGIFCONF: %m", myname);
        } else if (ifc.ifc_len < size / 2) {
            break;
        }
        size *= 2;
        buf = myrealloc(buf, size);
    }

    int n = ifc.ifc_len / (int)sizeof(struct ifreq);
    struct ifreq* ifr = (struct ifreq*)buf;
    for (int i = 0; i < n; i++) {
        if (ifr[i].ifr_addr.sa_family != AF_INET) continue;
        struct sockaddr_in sin;
        memcpy(&sin, &ifr[i].ifr_addr, sizeof(sin));
        if (sin.sin_addr.s_addr == INADDR_ANY) continue;
        inet_addr_list_append(addrs, &sin.sin_addr);
        if (masks) {
            struct ifreq req;
            memcpy(&req, &ifr[i], sizeof(req));
            if (ioctl(sock, SIOCGIFNETMASK, (char*)&req) < 0)
                msg_fatal("%s: ioctl SIOCGIFNETMASK: %m", myname);
            memcpy(&sin, &req.ifr_netmask, sizeof(sin));
            inet_addr_list_append(masks, &sin.sin_addr);
        }
    }
    myfree(buf);
    close(sock);
    return addrs->used - initial_count;
}

}  // namespace vorn
