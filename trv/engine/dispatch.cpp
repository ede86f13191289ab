#include "trv/engine/dispatch.hpp"

#include "trv/common/byteorder.hpp"
#include "trv/config/records.hpp"
#include "trv/engine/arp.hpp"
#include "trv/engine/arphash.hpp"
#include "trv/engine/benchmark.hpp"
#include "trv/engine/drops.hpp"
#include "trv/engine/engine_state.hpp"
#include "trv/engine/frames.hpp"
#include "trv/engine/interfaces.hpp"
#include "trv/engine/l2switch.hpp"
#include "trv/engine/machash.hpp"
#include "trv/engine/nat_path.hpp"
#include "trv/engine/sessions.hpp"
#include "trv/engine/virtual_servers.hpp"

#include <cstdio>
#include <cstring>

namespace trv {

namespace {

constexpr int ETH_HLEN = 14;
constexpr unsigned char VRRP_GROUP_MAC[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x12};

// An IPv4 frame whose header fits and holds together: 08 00, version 4, IHL
// of 5 or more, a total length that covers the header.
bool ipv4(const unsigned char *f, int length) {
    if (length < ETH_HLEN + 20 || f[12] != 0x08 || f[13] != 0x00) return false;
    int ihl = (f[14] & 0x0f) * 4;
    int total = f[16] << 8 | f[17];
    return (f[14] >> 4) == 4 && ihl >= 20 && length >= ETH_HLEN + ihl && total >= ihl;
}

bool zero_mac(const unsigned char *m) {
    return (m[0] | m[1] | m[2] | m[3] | m[4] | m[5]) == 0;
}

// A frame addressed to the balancer itself: a generated 06-00 MAC or one of
// the MACs it shares (a network's virtual MAC, the VRRP MAC).
bool to_own_mac(const EngineState &t, const unsigned char *f) {
    return (f[0] == 0x06 && f[1] == 0x00) || mh_lookup(t.ownmac, eth_at(f)) >= 0;
}

// Why nothing took a frame that was sent to an own MAC. It is never switched:
// flooding it would hand every port a frame meant for the balancer alone.
DropReason own_mac_reason(const unsigned char *f, int length) {
    unsigned type = f[12] << 8 | f[13];
    if (type == 0x8100 || type == 0x88a8) return DROP_VLAN;
    if (type == 0x0800 && !ipv4(f, length)) return DROP_BAD_IPV4;
    return DROP_OWN_MAC;
}

enum Verdict { NEXT, DONE, SKIP_TO_LINKS };

// An ICMP error about a flow the balancer rewrote goes where that flow's
// host is, rewritten the same way; any other goes on as it came. DONE when
// the frame was sent or dropped, NEXT when the translations may still take
// it, SKIP_TO_LINKS when it was rewritten for the forwarding steps.
Verdict icmp_error(EngineState &t, unsigned char *f, int length, bool &resolved) {
    if (f[23] != 1) return NEXT;
    IcmpQuote q;
    IcmpKind kind = icmp_error_quote(f, length, q);
    if (kind == IcmpKind::OTHER) return NEXT;
    if (kind == IcmpKind::TRUNCATED) {
        drop_count(t.drops, DROP_ICMP_QUOTE);
        return DONE;
    }
    if (vs_icmp_error(t, f, length, q, resolved) == VsResult::FORWARD) return SKIP_TO_LINKS;
    switch (nat_icmp_error(t, f, length, q, resolved)) {
    case NatResult::DONE:
        return DONE;
    case NatResult::FORWARD:
        return SKIP_TO_LINKS;
    case NatResult::UNCLAIMED:
        return NEXT;
    }
    return NEXT;
}

// Frames to the NAT address are the inside hosts' answers, never probes.
bool to_nat_address(const EngineState &t, const unsigned char *f) {
    return t.cfg.nat_outside_network != 0 && ip4_at(f + 30) == t.cfg.nat_outside_virt;
}

// An echo request for one of the balancer's own addresses.
Verdict own_ping(EngineState &t, int in, unsigned char *f, int length) {
    if (!ipv4(f, length) || f[23] != 1) return NEXT;
    int icmp = ETH_HLEN + (f[14] & 0x0f) * 4;
    if (length <= icmp || f[icmp] != 8) return NEXT;
    IP4ADDR dst = ip4_at(f + 30);
    const ARPENTRY *e = ah_lookup(t.arp, dst);
    if (!e) {
        if (t.set.debug) fputs("vip not in arphash\n", stderr);
        return NEXT;
    }
    DropReason why;
    if (!e->vip) {
        if (!vrrp_backup(t)) return SKIP_TO_LINKS;
        why = DROP_BACKUP;
    } else if (vrrp_backup(t) && e->ethaddr == t.vrrp.vrrp_mac) {
        why = DROP_BACKUP;
    } else if (!network_attached(t, e->net, in)) {
        why = DROP_NOT_ATTACHED;
    } else if (t.params.get(P_LOCALVIRT) == 1 && dst == t.cfg.networks[e->net].virt) {
        why = DROP_LOCALVIRT;
    } else if (frame_icmp_reply(f, length)) {
        interface_send(t, in, f, length);
        return DONE;
    } else {
        why = DROP_BAD_IPV4; // fragmented, or the ICMP header does not fit
    }
    drop_count(t.drops, why);
    return DONE;
}

// The next hop `e` for a forwarded frame, once its MAC is known. An
// unresolved one is asked again, at most once a second, until it answers or
// its entry ages out; the frame is dropped meanwhile.
bool next_hop_mac(EngineState &t, unsigned char *f, ARPENTRY &e) {
    if (!zero_mac(e.ethaddr.b)) {
        memcpy(f, e.ethaddr.b, 6);
        return true;
    }
    arp_ask(t, e);
    drop_count(t.drops, DROP_UNRESOLVED);
    return false;
}

// Routing for hosts that use the balancer's virtual address as their next
// hop: a neighbour in a network directly, anything else through the route or
// the gateway that leads there. Returns whether the frame goes on to layer 2;
// `resolved` is set once its destination MAC was chosen.
bool ip_forward(EngineState &t, unsigned char *f, int length, bool &resolved) {
    if (t.params.get(P_IPFORWARDING) != 1 || resolved || !ipv4(f, length) || (f[0] & 1))
        return true;
    IP4ADDR hop = ip4_at(f + 30);
    int n = network_of(t, hop);
    if (n == 0) {
        hop = route_next_hop(t, hop, n);
        if (hop.is_zero()) {
            drop_count(t.drops, DROP_NO_ROUTE);
            return false;
        }
        // A gateway beyond every network: the frame goes on as it came.
        if (n == 0) {
            resolved = true;
            return true;
        }
    }
    const ETHADDR *src = network_mac(t, n);
    if (!src) {
        drop_count(t.drops, DROP_NO_ROUTE);
        return false;
    }
    ARPENTRY *e = ah_lookup(t.arp, hop);
    if (!e) {
        // An unknown neighbour: a passive entry, asked for now and again
        // while frames want it (next_hop_mac).
        e = ah_learn(t, t.arp, hop, ETHADDR{});
        e->vis = 0;
    }
    if (!next_hop_mac(t, f, *e)) return false;
    memcpy(f + 6, src->b, 6);
    resolved = true;
    return true;
}

} // namespace

void dispatch(EngineState &t, int in, unsigned char *f, int length) {
    if (length < ETH_HLEN) {
        drop_count(t.drops, DROP_SHORT);
        return;
    }
    bool resolved = false;
    if (length >= ETH_HLEN + 20 && f[12] == 0x08 && f[13] == 0x00)
        st_prefetch(t.sessions, ip4_at(f + 26));
    mh_insert(t, t.mac, eth_at(f + 6), in);
    if (bench_frame(t, f, length)) return;

    // VRRP advertisements belong to the VRRP instance alone.
    if (memcmp(f, VRRP_GROUP_MAC, 6) == 0) {
        if (vrrp_active(t) && t.hooks.vrrp_receive)
            t.hooks.vrrp_receive(t, f, length, in);
        else
            drop_count(t.drops, DROP_VRRP);
        return;
    }

    if (arp_handle_request(t, f, length, in)) return;

    Verdict v = own_ping(t, in, f, length);
    if (v == DONE) return;
    bool v4 = ipv4(f, length);
    // Whether the translation steps may still take the frame: a frame that
    // a virtual server or a static translation rewrote goes on to forwarding.
    bool translate = v4;
    if (v == NEXT) {
        if (v4 && t.hooks.probe_answer && !to_nat_address(t, f) &&
            t.hooks.probe_answer(t, f, length, in))
            return;
        if (arp_handle_reply(t, f, length, in)) return;
        if (vrrp_backup(t)) {
            drop_count(t.drops, DROP_BACKUP);
            return;
        }
        if (v4) {
            Verdict e = icmp_error(t, f, length, resolved);
            if (e == DONE) return;
            if (e == SKIP_TO_LINKS) translate = false;
        }
        if (translate) {
            VsResult r = vs_handle(t, f, length, resolved);
            if (r == VsResult::DROP) return;
            if (r == VsResult::FORWARD) translate = false;
        }
        if (translate) {
            NatResult r = static_nat(t, f, length, resolved);
            if (r == NatResult::DONE) return;
            if (r == NatResult::FORWARD) translate = false;
        }
    }
    // An own address that is no virtual address (a ping of it) comes here
    // straight.
    if (translate) {
        NatResult r = link_balance(t, f, length);
        if (r == NatResult::UNCLAIMED) r = dynamic_nat(t, f, length);
        if (r == NatResult::DONE) return;
    }
    if (!ip_forward(t, f, length, resolved)) return;
    if (!resolved && !(f[0] & 1) && to_own_mac(t, f)) {
        drop_count(t.drops, own_mac_reason(f, length));
        return;
    }
    l2_forward(t, f, length, in, resolved);
}

} // namespace trv
