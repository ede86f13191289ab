/*
 * Turns host and port text into an IPv4 address and a UDP port number.
 */
#include "trvagent/addresses.hpp"
#include "trvagent/values.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>

namespace trvagent {

bool resolve_ipv4(const char *text, in_addr &addr) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    // Only the first IPv4 result is used. A failed lookup falls through to parsing the text as a
    // dotted quad.
    if (getaddrinfo(text, nullptr, &hints, &found) == 0 && found) {
        addr = reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
        return true;
    }
    return inet_pton(AF_INET, text, &addr) == 1;
}

uint16_t lookup_port(const char *text) {
    if (const servent *s = getservbyname(text, "udp"))
        return ntohs(static_cast<uint16_t>(s->s_port));
    // A number beyond 16 bits would otherwise wrap round to some other port.
    int32_t n = read_decimal(text);
    // Out-of-range values give 0: "70000" and "0" both yield 0.
    return n > 0 && n <= 65535 ? static_cast<uint16_t>(n) : 0;
}

} // namespace trvagent
