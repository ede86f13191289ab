// Names of hosts and ports as an administrator types them.
#pragma once

#include <cstdint>
#include <netinet/in.h>

namespace trvagent {

// Host-name lookup first, then the dotted quad. False when neither gives an
// IPv4 address.
bool resolve_ipv4(const char *text, in_addr &addr);

// The services database for "udp" first, then a decimal number (leading
// digits only). Returns the port in host order, or 0 when the text names no
// port in 1 to 65535.
uint16_t lookup_port(const char *text);

} // namespace trvagent
