// Lookups over the configuration records.
#pragma once

#include "trv/common/wire_types.hpp"

namespace trv {

struct ConfigState;
struct NETWORK;

// True when `a` lies in the network (address AND mask = addr AND mask).
bool in_network(const NETWORK &net, const IP4ADDR &a);
// The lowest-numbered enabled network that contains `a`; 0 when none.
int network_of(const ConfigState &t, const IP4ADDR &a);
// Network n (1 to 10) sends and accepts its frames on interface slot `slot`.
bool network_attached(const ConfigState &t, int n, int slot);
// The next hop towards `a` when it lies in no network: the gateway of the
// longest matching route whose gateway lies in an enabled network, else the
// active default gateway; 0.0.0.0 when there is neither. `net` is the network
// of the returned next hop (0 for a default gateway beyond every network).
IP4ADDR route_next_hop(const ConfigState &t, const IP4ADDR &a, int &net);
// The neighbour a datagram for `a` goes to: `a` itself in the network it
// lies in, else route_next_hop's answer.
IP4ADDR next_hop_towards(const ConfigState &t, const IP4ADDR &a, int &net);
// The MAC the balancer sends with into network n: its virtual address's,
// else its service address's; nullptr when it has neither.
const ETHADDR *network_mac(const ConfigState &t, int n);

// The word of a method code; codes outside the table behave as, and read as,
// `rr`.
const char *method_word(int method);

// The VRRP record: vrid, priority and network are all set.
bool vrrp_configured(const ConfigState &t);
// Configured, and its network is enabled.
bool vrrp_active(const ConfigState &t);
// This node may announce shared addresses: VRRP is not configured, or this
// node is the master.
bool vrrp_may_announce(const ConfigState &t);
// A VRRP backup leaves the shared addresses to its master.
bool vrrp_backup(const ConfigState &t);

} // namespace trv
