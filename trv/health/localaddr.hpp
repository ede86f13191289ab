// Whether the host itself holds an address: the balancer must not answer for
// an address that the host's own stack already uses.
#pragma once

#include "trv/common/wire_types.hpp"

struct ifaddrs;

namespace trv {

// Yes when any interface of the host holds the address, up or down. When the
// kernel's list cannot be read the answer is also yes, so that enabling is
// refused rather than risk a clash with the host.
bool address_is_local(const IP4ADDR &addr);

// The search of the kernel's list alone.
bool address_in_ifaddrs(const struct ifaddrs *list, const IP4ADDR &addr);

} // namespace trv
