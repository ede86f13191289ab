/*
 * Gives each drop reason the text that is printed for it: a table indexed by the reason's number,
 * read through one lookup that checks its bounds.
 */
#include "trv/engine/drops.hpp"

namespace trv {

namespace {
// One entry per reason, in the enum's order, so entry i names reason i. A reason added to the enum
// needs its text at the same position here. An entry left out at the end would be
// value-initialized to a null pointer.
constexpr const char *NAMES[DROP_REASONS] = {
    "short frame",
    "longer than the receive buffer",
    "longer than the MTU of the outgoing interface",
    "send ring full",
    "send refused by the kernel",
    "outgoing interface down",
    "to an own MAC, not handled",
    "VLAN-tagged",
    "malformed IPv4 header",
    "VRRP advertisement not taken",
    "VRRP backup",
    "own address on an interface outside its network",
    "no usable target",
    "next hop not resolved",
    "no route",
    "not switched",
    "destination behind the arrival interface",
    "ARP request for a known foreign address",
    "echo request for a local virtual address",
    "fragment of a datagram of unknown way",
    "NAT: every outside port in use",
    "NAT: no translation for the outside port",
    "NAT: neither TCP nor UDP",
    "VRRP: failed a receive check",
    "VRRP: sync frame not from the master",
    "VRRP: sync for an unknown server or target",
    "VRRP: NAT sync outside the inside network or ports",
    "VRRP: sync frame not authenticated by the key",
    "VRRP: sync frame replayed",
    "ICMP error with a short quote",
    "too big for the tunnel, DF set: ICMP sent",
    "too big for the tunnel, DF set: ICMP held back",
    "session table full: idle session evicted",
};
} // namespace

const char *drop_name(int reason) {
    // Any number outside 0 to DROP_REASONS - 1, such as -1 or DROP_REASONS itself, gets an empty
    // string instead of a read past the table.
    return reason >= 0 && reason < DROP_REASONS ? NAMES[reason] : "";
}

} // namespace trv
