#include "trv/engine/dispatch.hpp"

#include "trv/config/records.hpp"
#include "trv/engine/arp.hpp"
#include "trv/engine/arphash.hpp"
#include "trv/engine/benchmark.hpp"
#include "trv/engine/drops.hpp"
#include "trv/engine/engine_state.hpp"
#include "trv/engine/frame_view.hpp"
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

constexpr unsigned char VRRP_GROUP_MAC[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x12};

// A frame addressed to the balancer itself: a generated 06-00 MAC or one of
// the MACs it shares (a network's virtual MAC, the VRRP MAC).
bool to_own_mac(const EngineState &t, const FrameView &v) {
    const unsigned char *m = v.dst_mac();
    return (m[0] == 0x06 && m[1] == 0x00) || mh_lookup(t.ownmac, eth_at(m)) >= 0;
}

// Why nothing took a frame that was sent to an own MAC. It is never switched:
// flooding it would hand every port a frame meant for the balancer alone.
DropReason own_mac_reason(const FrameView &v) {
    if (v.ethertype == FRAME_TYPE_VLAN || v.ethertype == FRAME_TYPE_QINQ) return DROP_VLAN;
    if (v.ethertype == FRAME_TYPE_IPV4 && !v.ipv4) return DROP_BAD_IPV4;
    return DROP_OWN_MAC;
}

enum Verdict { NEXT, DONE, SKIP_TO_LINKS };

// An ICMP error about a flow the balancer rewrote goes where that flow's
// host is, rewritten the same way; any other goes on as it came. DONE when
// the frame was sent or dropped, NEXT when the translations may still take
// it, SKIP_TO_LINKS when it was rewritten for the forwarding steps.
Verdict icmp_error(EngineState &t, FrameView &v, int in, bool &resolved) {
    if (v.proto != 1) return NEXT;
    IcmpQuote q;
    IcmpKind kind = icmp_error_quote(v, q);
    if (kind == IcmpKind::OTHER) return NEXT;
    if (kind == IcmpKind::TRUNCATED) {
        drop_count(t.drops, DROP_ICMP_QUOTE);
        return DONE;
    }
    switch (vs_icmp_error(t, v, q, in, resolved)) {
    case VsResult::FORWARD:
        return SKIP_TO_LINKS;
    case VsResult::DONE:
    case VsResult::DROP:
        return DONE;
    case VsResult::UNCLAIMED:
        break;
    }
    switch (nat_icmp_error(t, v, q, resolved)) {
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
bool to_nat_address(const EngineState &t, const FrameView &v) {
    return t.cfg.nat_outside_network != 0 && v.dst == t.cfg.nat_outside_virt;
}

// An echo request for one of the balancer's own addresses. A later fragment
// is judged by its first byte as if it were the type.
Verdict own_ping(EngineState &t, int in, FrameView &v) {
    if (!v.ipv4 || v.proto != 1 || !v.icmp_type_present || v.icmp_type != 8) return NEXT;
    const ARPENTRY *e = ah_lookup(t.arp, v.dst);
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
    } else if (t.params.get(P_LOCALVIRT) == 1 && v.dst == t.cfg.networks[e->net].virt) {
        why = DROP_LOCALVIRT;
    } else if (frame_icmp_reply(v)) {
        interface_send(t, in, v.frame, v.length);
        return DONE;
    } else {
        why = DROP_BAD_IPV4; // fragmented, or the ICMP header does not fit
    }
    drop_count(t.drops, why);
    return DONE;
}

// Routing for hosts that use the balancer's virtual address as their next
// hop: a neighbour in a network directly, anything else through the route or
// the gateway that leads there. Returns whether the frame goes on to layer 2;
// `resolved` is set once its destination MAC was chosen.
bool ip_forward(EngineState &t, FrameView &v, bool &resolved) {
    if (t.params.get(P_IPFORWARDING) != 1 || resolved || !v.ipv4 || v.multicast()) return true;
    IP4ADDR hop = v.dst;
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
    const ETHADDR *mac = arp_neighbour(t, hop);
    if (!mac) {
        drop_count(t.drops, DROP_UNRESOLVED);
        return false;
    }
    v.set_dst_mac(mac->b);
    v.set_src_mac(src->b);
    resolved = true;
    return true;
}

} // namespace

void dispatch(EngineState &t, int in, unsigned char *f, int length) {
    if (length < FRAME_ETH_LEN) {
        drop_count(t.drops, DROP_SHORT);
        return;
    }
    // Every step below reads the frame's headers through this view alone.
    FrameView v;
    frame_parse(f, length, v);
    bool resolved = false;
    if (v.ipv4) st_prefetch(t.sessions, v.src);
    mh_insert(t, t.mac, eth_at(v.src_mac()), in);
    if (bench_frame(t, f, length)) return;

    // VRRP advertisements belong to the VRRP instance alone.
    if (memcmp(v.dst_mac(), VRRP_GROUP_MAC, 6) == 0) {
        if (vrrp_active(t) && t.hooks.vrrp_receive)
            t.hooks.vrrp_receive(t, f, length, in);
        else
            drop_count(t.drops, DROP_VRRP);
        return;
    }

    // The ARP steps look at ARP frames only; the type says which are.
    const bool arp = v.ethertype == FRAME_TYPE_ARP;
    if (arp && arp_handle_request(t, f, length, in)) return;

    Verdict verdict = own_ping(t, in, v);
    if (verdict == DONE) return;
    // Whether the translation steps may still take the frame: a frame that
    // a virtual server or a static translation rewrote goes on to forwarding.
    bool translate = v.ipv4;
    if (verdict == NEXT) {
        if (v.ipv4 && t.hooks.probe_answer && !to_nat_address(t, v) &&
            t.hooks.probe_answer(t, v, in))
            return;
        if (arp && arp_handle_reply(t, f, length, in)) return;
        if (vrrp_backup(t)) {
            drop_count(t.drops, DROP_BACKUP);
            return;
        }
        if (v.ipv4) {
            Verdict e = icmp_error(t, v, in, resolved);
            if (e == DONE) return;
            if (e == SKIP_TO_LINKS) translate = false;
        }
        if (translate) {
            VsResult r = vs_handle(t, v, in, resolved);
            if (r == VsResult::DROP || r == VsResult::DONE) return;
            if (r == VsResult::FORWARD) translate = false;
        }
        if (translate) {
            NatResult r = static_nat(t, v, resolved);
            if (r == NatResult::DONE) return;
            if (r == NatResult::FORWARD) translate = false;
        }
    }
    // An own address that is no virtual address (a ping of it) comes here
    // straight.
    if (translate) {
        NatResult r = link_balance(t, v);
        if (r == NatResult::UNCLAIMED) r = dynamic_nat(t, v);
        if (r == NatResult::DONE) return;
    }
    if (!ip_forward(t, v, resolved)) return;
    if (!resolved && !v.multicast() && to_own_mac(t, v)) {
        drop_count(t.drops, own_mac_reason(v));
        return;
    }
    l2_forward(t, v, in, resolved);
}

} // namespace trv
