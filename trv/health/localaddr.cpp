/*
 * Tells whether an IPv4 address is held by any of the host's interfaces, by walking the getifaddrs
 * list and comparing the four address bytes.
 */
#include "trv/health/localaddr.hpp"

#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace trv {

bool address_in_ifaddrs(const struct ifaddrs *list, const IP4ADDR &addr) {
    for (const struct ifaddrs *p = list; p != nullptr; p = p->ifa_next) {
        // Interfaces without an address (a tunnel not yet set up) have none.
        if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET) continue;
        // Only AF_INET entries reach here, so reading the address as sockaddr_in matches its
        // layout.
        const auto *sin = reinterpret_cast<const struct sockaddr_in *>(p->ifa_addr);
        if (memcmp(&sin->sin_addr, addr.b, 4) == 0) return true;
    }
    return false;
}

bool address_is_local(const IP4ADDR &addr) {
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return true;
    bool found = address_in_ifaddrs(list, addr);
    freeifaddrs(list);
    return found;
}

} // namespace trv
