// Why frames vanish: every place the data path drops a frame counts it under
// one of these reasons, so that `show drops` tells an operator where traffic
// went. Counted by the main thread only.
#pragma once

#include "trv/common/counter.hpp"

#include <cstdint>

namespace trv {

enum DropReason : int {
    DROP_SHORT,        // shorter than an Ethernet header, or than its own fields
    DROP_OVERSIZED,    // longer than the receive buffer
    DROP_MTU,          // longer than the MTU of the interface it would leave on
    DROP_RING_FULL,    // no transmit slot came free in time
    DROP_SEND_ERROR,   // the kernel refused the frame
    DROP_LINK_DOWN,    // the interface it would leave on is down or gone
    DROP_OWN_MAC,      // addressed to an own MAC and nothing handled it
    DROP_VLAN,         // VLAN-tagged: the balancer speaks no VLANs
    DROP_BAD_IPV4,     // an IPv4 header that does not hold together
    DROP_VRRP,         // a VRRP advertisement nobody takes
    DROP_BACKUP,       // a VRRP backup passes nothing on
    DROP_NOT_ATTACHED, // for an own address, on an interface outside its network
    DROP_NO_TARGET,    // a virtual server without a usable target
    DROP_UNRESOLVED,   // a next hop whose MAC is not known yet
    DROP_NO_ROUTE,     // no network and no active gateway for the destination
    DROP_NOT_SWITCHED, // unknown or foreign destination and switching is off
    DROP_SAME_PORT,    // the destination lives behind the interface it came from
    DROP_ARP_KNOWN,    // an ARP request for a known foreign address: its owner answers
    DROP_LOCALVIRT,    // an echo request for a virtual address the host keeps (`localvirt`)
    DROP_FRAGMENT,     // a later fragment of a datagram whose way is not known
    DROP_NAT_PORTS,    // a new translation, and every outside port is in use
    DROP_NAT_UNKNOWN,  // to the NAT address, on an outside port no translation owns
    DROP_NAT_PROTOCOL, // through NAT, neither TCP nor UDP
    DROP_VRRP_CHECK,   // a VRRP frame that failed a receive check
    DROP_VRRP_SYNC,    // a sync frame not from the master this backup follows
    DROP_SYNC_ITEM,    // a session sync for a server or target this node does not pair
    DROP_SYNC_NAT,     // a NAT sync outside the inside networks or the outside ports
    DROP_SYNC_AUTH,    // a sync frame without a valid MAC under the sync key
    DROP_SYNC_REPLAY,  // an authenticated sync frame taken before
    DROP_ICMP_QUOTE,   // an ICMP error too short for the header it must quote
    DROP_TUNNEL_DF,    // too big for the tunnel and DF set: answered "fragmentation needed"
    DROP_ICMP_LIMITED, // the same, the answer held back by the ICMP budget
    // Not a frame: an idle session gave its entry to a new one in a full
    // table, counted with the drops so that `show drops` shows the pressure.
    DROP_SESSION_EVICTED,
    DROP_REASONS
};

struct DROPCOUNTS {
    // The data path's thread writes; show and the views read.
    OWNEDCOUNT<uint64_t> count[DROP_REASONS];
};

// The text `show drops` prints for a reason.
const char *drop_name(int reason);

inline void drop_count(DROPCOUNTS &d, DropReason reason) {
    ++d.count[reason];
}

} // namespace trv
