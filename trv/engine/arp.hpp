// ARP: answers for the balancer's own addresses, resolution and refresh of
// the addresses it must reach, announcements, and the commands that declare
// addresses.
#pragma once

#include "trv/common/wire_types.hpp"

namespace trv {

struct EngineState;
struct ARPENTRY;
class Out;

// 06-00 followed by the four address bytes: the MAC the balancer makes up
// for an address it represents.
ETHADDR own_mac(const IP4ADDR &a);
// A gratuitous ARP for the entry's address from its MAC on the interfaces of
// its network (nothing when it has none).
void arp_announce_entry(EngineState &t, const ARPENTRY &e);
// One gratuitous ARP for every own address; `skip_fix` leaves out the
// networks' real addresses (a new VRRP master announces only shared ones).
void arp_announce_all(EngineState &t, bool skip_fix = false);
// An address probe (sender 0.0.0.0) for an own address in a network with a
// real address, so that another holder reveals itself.
void arp_probe_entry(EngineState &t, const ARPENTRY &e);

// An ARP request from network slot `in`: answered when it asks for an own
// address on an interface of that address's network. True when the frame is
// finished here: also for requests that must not be answered or switched.
// Frames shorter than 42 bytes or not Ethernet/IPv4 ARP requests are left to
// the dispatcher.
bool arp_handle_request(EngineState &t, const unsigned char *frame, int length, int in);
// An ARP reply from network slot `in`: resolves the sender's entry, or logs a
// conflict when somebody else claims an own address. True only when the frame
// is dropped here (a VRRP backup leaves the shared addresses alone); a reply
// otherwise goes on through the dispatcher.
bool arp_handle_reply(EngineState &t, const unsigned char *frame, int length, int in);
// The once-a-second step for one entry: requests for unresolved and stale
// next hops, address probes for own addresses when `sendprobes` is on.
void arp_refresh_entry(EngineState &t, ARPENTRY &e);
// A request for the entry's address because a frame waits for it, at most
// one a second per address.
void arp_ask(EngineState &t, ARPENTRY &e);
// The MAC of next hop `hop`, or nullptr while it is not known: an unknown
// neighbour becomes a passive entry, and an unresolved one is asked for (at
// most once a second) while frames want it.
const ETHADDR *arp_neighbour(EngineState &t, const IP4ADDR &hop);
// A next hop learned only because frames wanted it, that never answered and
// that no frame asked for in ARPHASH_UNRESOLVED_AGE seconds.
bool arp_unresolved_expired(const EngineState &t, const ARPENTRY &e);

// Makes `a` an own address (answered with the own MAC, or the VRRP MAC when
// VRRP is configured) of the enabled network it lies in, and announces it
// unless this node is a VRRP backup; `vis` says whether a `vip` line declared
// it. None, and nothing changed, when it lies in no enabled network.
ARPENTRY *arp_own_address(EngineState &t, const IP4ADDR &a, int32_t vis);

// Whether something still serves on own address `a` apart from a `vip` or
// `arp` line: an enabled server, a static translation's public address, or
// an enabled network's real or virtual address. One address can carry
// several of these (servers on ports 80 and 443), and taking one of them
// away must leave the address answered for the others.
bool arp_own_address_claimed(const EngineState &t, const IP4ADDR &a);
// Forgets own address `a` when it was one and nothing claims it any more
// (neither the checks above nor a `vip` line).
void arp_release_own_address(EngineState &t, const IP4ADDR &a);

} // namespace trv
