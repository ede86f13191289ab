// Lookups over the configuration records.
#pragma once

#include "trv/common/wire_types.hpp"

namespace trv {

struct Trv;
struct NETWORK;

// True when `a` lies in the network (address AND mask = addr AND mask).
bool in_network(const NETWORK &net, const IP4ADDR &a);
// The lowest-numbered enabled network that contains `a`; 0 when none.
int network_of(const Trv &t, const IP4ADDR &a);
// Network n (1 to 10) sends and accepts its frames on interface slot `slot`.
bool network_attached(const Trv &t, int n, int slot);
// The MAC the balancer sends with into network n: its virtual address's,
// else its service address's; nullptr when it has neither.
const ETHADDR *network_mac(const Trv &t, int n);

} // namespace trv
