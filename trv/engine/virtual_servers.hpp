// Virtual servers on the data path: client frames to a target, and the
// targets' answers back as if the virtual server sent them.
#pragma once

#include "trv/common/wire_types.hpp"
#include "trv/engine/interface_types.hpp"

namespace trv {

struct EngineState;
struct FrameView;
struct IcmpQuote;
struct TARGET;
struct TARGETRUN;

enum class VsResult {
    UNCLAIMED, // no enabled virtual server or target owns the frame
    FORWARD,   // rewritten (or passed on as it is) for the forwarding steps
    DROP,
    DONE, // sent on (inside a tunnel) or dropped, counted: nothing more to do
};

// Learns the MAC of the sender of an IPv4 frame in an attached network; only
// entries learned from traffic are updated, so a forged source address cannot
// move a target, the gateway or an own address to another MAC.
void learn_sender(EngineState &t, const FrameView &frame);
// The same for `client` seen with source MAC `mac` (not a group address):
// whether its entry was made or changed.
bool learn_client(EngineState &t, const IP4ADDR &client, const unsigned char *mac);

// The MAC the ARP table holds for an address (zero while unresolved), none
// without an entry.
const ETHADDR *arp_mac(EngineState &t, const IP4ADDR &a);
// The MAC a frame to a client goes to: the client's own, else that of the
// route or the gateway towards it; none when neither has an entry.
const ETHADDR *client_mac(EngineState &t, const IP4ADDR &client);
// A frame counted from or to a target.
void count_from(TARGETRUN &r, WIRECOUNT w);
void count_to(TARGETRUN &r, WIRECOUNT w);

// The registered server a client's TCP (6) or UDP (17) datagram to dst:dport
// belongs to, as the data path looks it up: the address on any port first,
// then with the port. 0 when none; `any_port` tells which key held it.
int vs_server_of(EngineState &t, const IP4ADDR &dst, be16 dport, int proto, bool &any_port);

// `frame` is an IPv4 frame. `resolved` is set when the rewrite chose the next
// hop's MAC.
VsResult vs_handle(EngineState &t, FrameView &frame, int in, bool &resolved);
// An ICMP error whose quote `q` names a balanced flow: rewritten, quote
// included, for the host of that flow (the target, or the client). Never
// makes a session.
VsResult vs_icmp_error(EngineState &t, FrameView &frame, const IcmpQuote &q, int in,
                       bool &resolved);

} // namespace trv
