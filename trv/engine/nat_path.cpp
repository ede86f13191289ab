#include "trv/engine/nat_path.hpp"

#include "trv/config/records.hpp"
#include "trv/engine/arp.hpp"
#include "trv/engine/arphash.hpp"
#include "trv/engine/drops.hpp"
#include "trv/engine/engine_state.hpp"
#include "trv/engine/fragments.hpp"
#include "trv/engine/frame_view.hpp"
#include "trv/engine/frames.hpp"
#include "trv/engine/interfaces.hpp"
#include "trv/engine/machash.hpp"
#include "trv/engine/nat.hpp"
#include "trv/engine/registry.hpp"
#include "trv/engine/select.hpp"
#include "trv/engine/sessions.hpp"
#include "trv/engine/targets.hpp"
#include "trv/engine/virtual_servers.hpp"

#include <mutex>

namespace trv {

namespace {

constexpr int ICMP = 1;
constexpr int TCP = 6;
constexpr int UDP = 17;

struct Ports {
    be16 sport = 0, dport = 0; // network order
    bool present = false;      // a later fragment carries none
};

// The ports of a TCP or UDP frame; the identifier of an ICMP echo, which
// names the query at both ends, stands for both.
Ports ports_of(const FrameView &v) {
    if (v.proto == ICMP) return v.icmp_header ? Ports{v.icmp_id, v.icmp_id, true} : Ports{};
    return v.ports ? Ports{v.sport, v.dport, true} : Ports{};
}

// The dynamic table of a protocol: pings go through NAT as echo requests
// out and echo replies back, and no other ICMP message does on its own
// (errors are translated with the flow they quote).
NATTABLE *nat_table(EngineState &t, const FrameView &v, bool inbound) {
    if (v.proto == TCP) return &t.nat_tcp;
    if (v.proto == UDP) return &t.nat_udp;
    if (v.proto != ICMP) return nullptr;
    if (v.later_fragment) return &t.nat_icmp; // dropped: its identifier is not there
    if (!v.icmp_header || v.icmp_type != (inbound ? 0 : 8)) return nullptr;
    return &t.nat_icmp;
}

// The MAC of the next hop towards `dst`: its own when it lies in a network,
// else that of the route's or the active gateway's. An unknown or unresolved
// neighbour is asked for (at most once a second) and none is returned: the
// frame is dropped, and its sender's next try finds the answer. `net` is the
// network of the next hop.
const ETHADDR *next_hop(EngineState &t, const IP4ADDR &dst, int &net) {
    IP4ADDR hop = dst;
    net = network_of(t, dst);
    if (net == 0) {
        hop = route_next_hop(t, dst, net);
        if (net == 0) return nullptr; // no way, or a gateway beyond every network
    }
    ARPENTRY *e = ah_lookup(t.arp, hop);
    if (!e) {
        e = ah_learn(t, t.arp, hop, ETHADDR{});
        e->vis = 0;
    }
    static const ETHADDR none;
    if (e->ethaddr == none) {
        arp_ask(t, *e);
        return nullptr;
    }
    return &e->ethaddr;
}

// The first static entry of (address, protocol, any port), then of the port.
const NHENTRY *static_entry(const NATHASH &table, const IP4ADDR &a, uint8_t protocol,
                            const Ports &p, be16 port) {
    if (const NHENTRY *e = nh_lookup(table, a, protocol, 0)) return e;
    return p.present ? nh_lookup(table, a, protocol, port) : nullptr;
}

// Sends a translated frame where its destination MAC was last seen.
NatResult send_learned(EngineState &t, const FrameView &v) {
    int slot = mh_lookup(t.mac, eth_at(v.dst_mac()));
    if (slot < 0) {
        drop_count(t.drops, DROP_UNRESOLVED);
        return NatResult::DONE;
    }
    interface_send(t, slot, v.frame, v.length);
    return NatResult::DONE;
}

NatResult drop(EngineState &t, DropReason why) {
    drop_count(t.drops, why);
    return NatResult::DONE;
}

} // namespace

NatResult static_nat(EngineState &t, FrameView &v, bool &resolved) {
    uint8_t protocol = v.proto;
    if (protocol != TCP && protocol != UDP) return NatResult::UNCLAIMED;
    if (t.nat_in.count == 0) return NatResult::UNCLAIMED; // no `tnat` at all
    Ports p = ports_of(v);
    const IP4ADDR src = v.src, dst = v.dst;
    // Ports never change: the port of an entry is the remote one.
    if (const NHENTRY *e = static_entry(t.nat_in, dst, protocol, p, p.sport)) {
        IP4ADDR inside = e->mapped;
        int n = 0;
        const ETHADDR *mac = next_hop(t, inside, n);
        if (!mac) return drop(t, DROP_UNRESOLVED);
        if (rewrite_to_target(v, inside, false, mac, n ? network_mac(t, n) : nullptr) && n != 0)
            resolved = true;
        return NatResult::FORWARD;
    }
    if (const NHENTRY *e = static_entry(t.nat_out, src, protocol, p, p.dport)) {
        int n = 0;
        const ETHADDR *mac = next_hop(t, dst, n);
        if (!mac) return drop(t, DROP_UNRESOLVED);
        if (rewrite_from_target(v, e->mapped, arp_mac(t, e->mapped), mac)) resolved = true;
        return NatResult::FORWARD;
    }
    return NatResult::UNCLAIMED;
}

NatResult link_balance(EngineState &t, FrameView &v) {
    static const IP4ADDR ANY{{255, 255, 255, 255}};
    const IRENTRY *r = ir_lookup(t.server_registry, ANY, 0);
    if (!r) return NatResult::UNCLAIMED;
    int server = r->item;
    SERVER &s = t.cfg.servers[server];
    if (!s.enabled) return NatResult::UNCLAIMED;
    const IP4ADDR src = v.src, dst = v.dst;
    learn_sender(t, v);

    // Back through one of the routers: the client stays on that link.
    int back = mh_target(t.mac, eth_at(v.src_mac()));
    if (back >= 1 && back <= MAX_TARGETS) {
        if (target_up(t, back) && !st_lookup_server(t, t.sessions, dst, 0, server))
            st_insert(t, t.sessions, dst, 0, server, back, s.stimeout);
        count_from(t.trun[back], wire_count(t, v));
        return NatResult::FORWARD;
    }
    if (mh_lookup(t.ownmac, eth_at(v.dst_mac())) < 0) return NatResult::FORWARD;

    int n = 0;
    if (SESSION *ses = st_lookup_server(t, t.sessions, src, 0, server);
        ses && target_up(t, ses->target))
        n = ses->target;
    if (n == 0) {
        n = select_target(t, server, v);
        if (n <= 0 || n > MAX_TARGETS) return drop(t, DROP_NO_TARGET);
        st_insert(t, t.sessions, src, 0, server, n, s.stimeout);
        t.trun[n].sessions.add(1);
    }
    // Only the MACs change: the router forwards the frame as it is.
    TARGET &g = t.cfg.targets[n];
    int net = network_of(t, g.ipaddr);
    const ETHADDR *own = net ? network_mac(t, net) : nullptr;
    if (!own) return drop(t, DROP_NO_ROUTE);
    const ARPENTRY *router = ah_lookup(t.arp, g.ipaddr);
    if (!router) return drop(t, DROP_UNRESOLVED);
    v.set_dst_mac(router->ethaddr.b);
    v.set_src_mac(own->b);
    count_to(t.trun[n], wire_count(t, v));
    return send_learned(t, v);
}

NatResult dynamic_nat(EngineState &t, FrameView &v) {
    const CONFIG &c = t.cfg;
    if (c.nat_outside_network == 0 || v.multicast()) return NatResult::UNCLAIMED;
    const IP4ADDR src = v.src, dst = v.dst;
    learn_sender(t, v);

    if (dst == c.nat_outside_virt) {
        NATTABLE *table = nat_table(t, v, true);
        if (!table) return drop(t, DROP_NAT_PROTOCOL);
        Ports p = ports_of(v);
        if (!p.present) return drop(t, DROP_FRAGMENT);
        const NATENTRY *e = nat_lookup_port(t, *table, p.dport);
        if (!e) return drop(t, DROP_NAT_UNKNOWN);
        int inside = 0;
        const ETHADDR *mac = next_hop(t, e->iaddr, inside);
        if (!mac) return drop(t, DROP_UNRESOLVED);
        rewrite_to_target_port(v, e->iaddr, e->iport, false, mac, network_mac(t, inside));
        return send_learned(t, v);
    }
    int n = network_of(t, src);
    if (n == 0 || c.networks[n].nat != 1 || in_network(c.networks[n], dst))
        return NatResult::UNCLAIMED;
    NATTABLE *table = nat_table(t, v, false);
    if (!table) return drop(t, DROP_NAT_PROTOCOL);
    Ports p = ports_of(v);
    if (!p.present) return drop(t, DROP_FRAGMENT);
    int outside = 0;
    const ETHADDR *mac = next_hop(t, dst, outside);
    if (!mac) return drop(t, DROP_UNRESOLVED);
    const NATENTRY *e = nat_lookup(t, *table, src, p.sport);
    if (!e) e = nat_create(t, *table, src, p.sport);
    if (!e) return drop(t, DROP_NAT_PORTS);
    rewrite_from_target_port(v, c.nat_outside_virt, e->oport, arp_mac(t, c.nat_outside_virt), mac);
    return send_learned(t, v);
}

NatResult nat_icmp_error(EngineState &t, FrameView &v, const IcmpQuote &q, bool &resolved) {
    const IP4ADDR src = v.src, dst = v.dst;
    IcmpRewrite w;
    if (t.nat_in.count != 0 && (q.proto == TCP || q.proto == UDP)) {
        Ports p{q.sport, q.dport, q.ports};
        // About what an inside host sent from its public address: back to it.
        const NHENTRY *e =
            dst == q.src ? static_entry(t.nat_in, q.src, q.proto, p, q.dport) : nullptr;
        if (e) {
            IP4ADDR inside = e->mapped;
            int n = 0;
            const ETHADDR *mac = next_hop(t, inside, n);
            if (!mac) return drop(t, DROP_UNRESOLVED);
            w.outer_dst = w.quote_src = &inside;
            if (rewrite_icmp_error(v, w, mac, network_mac(t, n))) resolved = true;
            return NatResult::FORWARD;
        }
        // The inside host's error about what reached it at its public
        // address: from that address, as the datagram was sent to.
        e = src == q.dst ? static_entry(t.nat_out, q.dst, q.proto, p, q.sport) : nullptr;
        if (e) {
            IP4ADDR pub = e->mapped;
            int n = 0;
            const ETHADDR *mac = next_hop(t, dst, n);
            if (!mac) return drop(t, DROP_UNRESOLVED);
            w.outer_src = w.quote_dst = &pub;
            if (rewrite_icmp_error(v, w, mac, arp_mac(t, pub))) resolved = true;
            return NatResult::FORWARD;
        }
    }

    const CONFIG &c = t.cfg;
    if (c.nat_outside_network == 0 || v.multicast()) return NatResult::UNCLAIMED;
    NATTABLE *table = q.proto == TCP    ? &t.nat_tcp
                      : q.proto == UDP  ? &t.nat_udp
                      : q.proto == ICMP ? &t.nat_icmp
                                        : nullptr;
    if (dst == c.nat_outside_virt) {
        // About what an inside host sent out through NAT: back to that host.
        learn_sender(t, v);
        const NATENTRY *e =
            table && q.ports && q.src == dst ? nat_lookup_port(t, *table, q.sport) : nullptr;
        if (!e) return drop(t, DROP_NAT_UNKNOWN);
        IP4ADDR inside = e->iaddr;
        be16 iport = e->iport;
        int n = 0;
        const ETHADDR *mac = next_hop(t, inside, n);
        if (!mac) return drop(t, DROP_UNRESOLVED);
        w.outer_dst = w.quote_src = &inside;
        w.quote_sport = &iport;
        rewrite_icmp_error(v, w, mac, network_mac(t, n));
        return send_learned(t, v);
    }
    // An inside host's error about what reached it through NAT: from the NAT
    // address and port the datagram was sent to. Anything else is left to
    // the NAT step, which lets no untranslated ICMP out.
    int n = network_of(t, src);
    if (n == 0 || c.networks[n].nat != 1 || in_network(c.networks[n], dst) || !table || !q.ports ||
        q.dst != src)
        return NatResult::UNCLAIMED;
    learn_sender(t, v);
    const NATENTRY *e = nat_lookup(t, *table, q.dst, q.dport);
    if (!e) return NatResult::UNCLAIMED;
    be16 oport = e->oport;
    int outside = 0;
    const ETHADDR *mac = next_hop(t, dst, outside);
    if (!mac) return drop(t, DROP_UNRESOLVED);
    IP4ADDR nat = c.nat_outside_virt;
    w.outer_src = w.quote_dst = &nat;
    w.quote_dport = &oport;
    rewrite_icmp_error(v, w, mac, arp_mac(t, nat));
    return send_learned(t, v);
}

} // namespace trv
