#include "trv/engine/virtual_servers.hpp"

#include "trv/common/clock.hpp"
#include "trv/config/records.hpp"
#include "trv/engine/arphash.hpp"
#include "trv/engine/drops.hpp"
#include "trv/engine/engine_state.hpp"
#include "trv/engine/fragments.hpp"
#include "trv/engine/frame_view.hpp"
#include "trv/engine/frames.hpp"
#include "trv/engine/interfaces.hpp"
#include "trv/engine/registry.hpp"
#include "trv/engine/select.hpp"
#include "trv/engine/sessions.hpp"
#include "trv/engine/targets.hpp"
#include "trv/engine/tunnel.hpp"
#include "trv/engine/workers.hpp"

#include <cstring>

namespace trv {

namespace {

constexpr int TCP = 6;
constexpr int UDP = 17;

// The fields of a client or target frame that the lookups use.
struct Flow {
    IP4ADDR src, dst;
    be16 sport, dport; // network order
    int proto;
};

bool fits(int item_protocol, int proto) {
    return item_protocol == 0 || (item_protocol == 1 && proto == TCP) ||
           (item_protocol == 2 && proto == UDP);
}

// Rewrites a client's frame towards target n and counts it to n. A target
// beyond routers gets it inside IP-in-IP, sent from here (DONE).
VsResult to_target(EngineState &t, int n, bool with_port, FrameView &v, int in, bool &resolved,
                   uint32_t new_session) {
    TARGET &g = t.cfg.targets[n];
    TARGETRUN &r = t.trun[n];
    if (new_session) r.sessions.add(new_session);
    if (g.ipip) {
        tunnel_to_target(t, g, v, in);
        // An aggregate handed back to be cut is counted frame by frame.
        if (!(t.ifs.agg.active && t.ifs.agg.recut)) count_to(r, wire_count(t, v));
        return VsResult::DONE;
    }
    count_to(r, wire_count(t, v));
    const ETHADDR *mac = arp_mac(t, g.ipaddr);
    const ETHADDR *src_mac = network_mac(t, g.network);
    bool done = with_port ? rewrite_to_target_port(v, g.ipaddr, g.port, g.dsr != 0, mac, src_mac)
                          : rewrite_to_target(v, g.ipaddr, g.dsr != 0, mac, src_mac);
    if (done && g.network != 0) resolved = true;
    return VsResult::FORWARD;
}

// A client's frame to server s.
VsResult serve(EngineState &t, int server, bool any_port, const Flow &fl, FrameView &v, int in,
               bool &resolved) {
    SERVER &s = t.cfg.servers[server];
    if (!s.enabled) return VsResult::UNCLAIMED;
    learn_sender(t, v);
    be16 key = s.portrel ? fl.sport : be16{0};
    int n = 0;
    if (SESSION *ses = st_lookup_server(t, t.sessions, fl.src, key, server);
        ses && target_up(t, ses->target))
        n = ses->target;
    uint32_t new_session = 0;
    if (n == 0) {
        n = select_target(t, server, v);
        if (n <= 0 || n > MAX_TARGETS) {
            drop_count(t.drops, DROP_NO_TARGET);
            return VsResult::DROP;
        }
        st_insert(t, t.sessions, fl.src, key, server, n, s.stimeout);
        new_session = 1;
    }
    bool with_port = !any_port && t.cfg.targets[n].port != 0;
    // The later fragments of this datagram carry no ports: they follow it.
    if (v.first_of_several())
        frag_record(t.frags, v, uptime_peek(t), FRAG_TO_TARGET, server, n, with_port);
    return to_target(t, n, with_port, v, in, resolved, new_session);
}

// The server that target n answers for: its own, or when it serves several,
// the one of the client's session. Servers with `portrel` key sessions by the
// client's port and the others by its address alone, and one target can serve
// both kinds: the session of this very connection goes first, then the
// client's address-only one.
int answering_server(EngineState &t, int n, const Flow &fl) {
    int server = t.cfg.targets[n].server;
    if (server != -1) return server;
    const SESSION *ses = st_lookup_target(t, t.sessions, fl.dst, fl.dport, n);
    if (!ses && fl.dport != 0) ses = st_lookup_target(t, t.sessions, fl.dst, 0, n);
    return ses ? ses->server : 0;
}

bool server_enabled(const EngineState &t, int server) {
    return server >= 1 && server <= MAX_SERVERS && t.cfg.servers[server].enabled;
}

// The rewrite of an answer from a target: from the server's address (and
// port, when given), to the client's MAC or that of the route or gateway
// towards it.
bool rewrite_back(EngineState &t, const SERVER &s, bool with_port, FrameView &v) {
    const ETHADDR *own = arp_mac(t, s.ipaddr);
    const ETHADDR *dst = client_mac(t, v.dst);
    return with_port ? rewrite_from_target_port(v, s.ipaddr, s.port, own, dst)
                     : rewrite_from_target(v, s.ipaddr, own, dst);
}

// Rewrites target n's answer as server s's and counts it from n.
VsResult back_from(EngineState &t, int n, int server, bool with_port, FrameView &v,
                   bool &resolved) {
    if (v.first_of_several())
        frag_record(t.frags, v, uptime_peek(t), FRAG_FROM_TARGET, server, n, with_port);
    if (rewrite_back(t, t.cfg.servers[server], with_port, v)) resolved = true;
    count_from(t.trun[n], wire_count(t, v));
    return VsResult::FORWARD;
}

// An answer from a target registered with its port.
VsResult answer_by_port(EngineState &t, int n, const Flow &fl, FrameView &v, bool &resolved) {
    if (!target_up(t, n)) return VsResult::UNCLAIMED;
    int server = answering_server(t, n, fl);
    if (!server_enabled(t, server)) return VsResult::UNCLAIMED;
    const SERVER &s = t.cfg.servers[server];
    return back_from(t, n, server, s.port != 0, v, resolved);
}

// An answer from a target registered by address alone. A server with a port
// pair (a control and a data port) owns only answers from those two ports;
// the target's other traffic passes unchanged.
VsResult answer_by_address(EngineState &t, int n, const Flow &fl, FrameView &v, bool &resolved) {
    int server = answering_server(t, n, fl);
    if (!server_enabled(t, server)) return VsResult::UNCLAIMED;
    const SERVER &s = t.cfg.servers[server];
    bool with_port = s.port != 0 && s.port2 == 0;
    if (s.port != 0 && s.port2 != 0 && fl.sport != s.port && fl.sport != s.port2)
        return VsResult::FORWARD;
    return back_from(t, n, server, with_port, v, resolved);
}

const IRENTRY *fitting(EngineState &t, const INDEXREGISTRY &reg, const IP4ADDR &a, be16 port,
                       int proto, bool servers) {
    const IRENTRY *e = ir_lookup(reg, a, port);
    if (!e) return nullptr;
    int p = servers ? t.cfg.servers[e->item].protocol : t.cfg.targets[e->item].protocol;
    return fits(p, proto) ? e : nullptr;
}

// A fragment other than the first: it has no ports to look up, so it takes
// the way its datagram's first fragment took. When that one was not seen, a
// client's fragment to an any-port server without `portrel` goes where the
// client's address-only session points; other fragments for an own address
// are dropped, and the rest pass on unclaimed.
VsResult later_fragment(EngineState &t, Flow &fl, FrameView &v, int in, bool &resolved) {
    if (const FRAGENTRY *e = frag_find(t.frags, v, uptime_peek(t))) {
        if (e->way == FRAG_TO_TARGET)
            return to_target(t, e->target, e->with_port, v, in, resolved, 0);
        if (!server_enabled(t, e->server)) return VsResult::UNCLAIMED;
        return back_from(t, e->target, e->server, e->with_port, v, resolved);
    }
    fl.sport = fl.dport = be16{0};
    if (const IRENTRY *e = fitting(t, t.server_registry, fl.dst, 0, fl.proto, true);
        e && !t.cfg.servers[e->item].portrel)
        return serve(t, e->item, true, fl, v, in, resolved);
    const ARPENTRY *own = ah_lookup(t.arp, fl.dst);
    if (!own || !own->vip) return VsResult::UNCLAIMED;
    drop_count(t.drops, DROP_FRAGMENT);
    return VsResult::DROP;
}

} // namespace

int vs_server_of(EngineState &t, const IP4ADDR &dst, be16 dport, int proto, bool &any_port) {
    if (!ir_may_hold(t.server_registry, dst)) return 0;
    any_port = true;
    if (const IRENTRY *e = fitting(t, t.server_registry, dst, 0, proto, true)) return e->item;
    any_port = false;
    if (const IRENTRY *e = fitting(t, t.server_registry, dst, dport, proto, true)) return e->item;
    return 0;
}

const ETHADDR *arp_mac(EngineState &t, const IP4ADDR &a) {
    const ARPENTRY *e = ah_lookup(t.arp, a);
    return e ? &e->ethaddr : nullptr;
}

const ETHADDR *client_mac(EngineState &t, const IP4ADDR &client) {
    if (const ETHADDR *m = arp_mac(t, client)) return m;
    int net = 0;
    IP4ADDR hop = route_next_hop(t, client, net);
    return hop.is_zero() ? nullptr : arp_mac(t, hop);
}

void count_from(TARGETRUN &r, WIRECOUNT w) {
    r.prcvd.add(w.frames);
    r.brcvd.add(w.bytes);
}

void count_to(TARGETRUN &r, WIRECOUNT w) {
    r.psent.add(w.frames);
    r.bsent.add(w.bytes);
}

// Clients on an attached network are answered straight, not through the
// gateway: their MAC is learned from their frames. Only learned entries are
// updated, so a forged source address cannot move a target, the gateway or
// an own address to another MAC.
void learn_sender(EngineState &t, const FrameView &v) {
    const unsigned char *mac = v.src_mac();
    if (mac[0] & 1) return;
    if (!learn_client(t, v.src, mac) || !t.wk.self) return;
    WORKERNOTE n;
    n.kind = NoteKind::CLIENT;
    n.addr = v.src;
    memcpy(n.mac.b, mac, 6);
    worker_note(t, n);
}

bool learn_client(EngineState &t, const IP4ADDR &client, const unsigned char *mac) {
    ARPENTRY *e = ah_lookup(t.arp, client);
    if (e) {
        if (e->psv && !e->vis && !e->vip && !e->tgt_set && memcmp(e->ethaddr.b, mac, 6) != 0) {
            memcpy(e->ethaddr.b, mac, 6);
            ++t.arp.edits;
            return true;
        }
        return false;
    }
    int n = network_of(t, client);
    if (n == 0) return false;
    e = ah_learn(t, t.arp, client, eth_at(mac));
    e->net = n;
    return true;
}

VsResult vs_handle(EngineState &t, FrameView &v, int in, bool &resolved) {
    if (v.proto != TCP && v.proto != UDP) return VsResult::UNCLAIMED;
    Flow fl{v.src, v.dst, 0, 0, v.proto};
    if (v.later_fragment) return later_fragment(t, fl, v, in, resolved);
    if (!v.ports) {
        drop_count(t.drops, DROP_SHORT);
        return VsResult::DROP;
    }
    fl.sport = v.sport;
    fl.dport = v.dport;

    bool any_port = false;
    if (int server = vs_server_of(t, fl.dst, fl.dport, fl.proto, any_port))
        return serve(t, server, any_port, fl, v, in, resolved);
    if (!ir_may_hold(t.target_registry, fl.src)) return VsResult::UNCLAIMED;
    if (const IRENTRY *e = fitting(t, t.target_registry, fl.src, fl.sport, fl.proto, false);
        e && t.cfg.targets[e->item].enabled)
        return answer_by_port(t, e->item, fl, v, resolved);
    if (const IRENTRY *e = fitting(t, t.target_registry, fl.src, 0, fl.proto, false)) {
        if (t.cfg.targets[e->item].enabled && target_up(t, e->item))
            return answer_by_address(t, e->item, fl, v, resolved);
    }
    return VsResult::UNCLAIMED;
}

VsResult vs_icmp_error(EngineState &t, FrameView &v, const IcmpQuote &q, int in, bool &resolved) {
    if (!q.ports || (q.proto != TCP && q.proto != UDP)) return VsResult::UNCLAIMED;
    const IP4ADDR outer_src = v.src, outer_dst = v.dst;
    IcmpRewrite w;

    // About a server's answer to a client, sent to the server's address (a
    // router on the way that needs smaller datagrams, say): for the target
    // of the client's session, about the target's own datagram.
    if (outer_dst == q.src && ir_may_hold(t.server_registry, q.src)) {
        bool any_port = true;
        const IRENTRY *e = fitting(t, t.server_registry, q.src, 0, q.proto, true);
        if (!e) {
            any_port = false;
            e = fitting(t, t.server_registry, q.src, q.sport, q.proto, true);
        }
        const SERVER *s = e ? &t.cfg.servers[e->item] : nullptr;
        const SESSION *ses =
            s && s->enabled
                ? st_lookup_server(t, t.sessions, q.dst, s->portrel ? q.dport : be16{0}, e->item)
                : nullptr;
        if (ses && ses->target >= 1 && ses->target <= MAX_TARGETS) {
            TARGET &g = t.cfg.targets[ses->target];
            // A target beyond routers sent its answer with the server's
            // address: the error reaches it as it is, inside the tunnel.
            if (g.ipip) {
                count_to(t.trun[ses->target], wire_count(t, v));
                tunnel_to_target(t, g, v, in);
                return VsResult::DONE;
            }
            if (!g.dsr) w.outer_dst = w.quote_src = &g.ipaddr;
            if (!any_port && g.port != 0) w.quote_sport = &g.port;
            if (rewrite_icmp_error(v, w, arp_mac(t, g.ipaddr), network_mac(t, g.network)) &&
                g.network != 0)
                resolved = true;
            count_to(t.trun[ses->target], wire_count(t, v));
            return VsResult::FORWARD;
        }
    }

    // About a client's datagram to a target, on its way to the client: about
    // the datagram the client sent to the server, and from the server when
    // the target itself sent it.
    if (!ir_may_hold(t.target_registry, q.dst)) return VsResult::UNCLAIMED;
    // About the balancer's own probes of the target: nothing to pass on.
    if (const ARPENTRY *own = ah_lookup(t.arp, q.src); own && own->vip) return VsResult::UNCLAIMED;
    Flow fl{q.dst, q.src, q.dport, q.sport, q.proto}; // as the target's answer
    int n = 0;
    bool by_port = true;
    if (const IRENTRY *e = fitting(t, t.target_registry, q.dst, q.dport, q.proto, false);
        e && t.cfg.targets[e->item].enabled) {
        n = e->item;
    } else if (const IRENTRY *a = fitting(t, t.target_registry, q.dst, 0, q.proto, false);
               a && t.cfg.targets[a->item].enabled) {
        n = a->item;
        by_port = false;
    }
    if (n == 0 || !target_up(t, n)) return VsResult::UNCLAIMED;
    int server = answering_server(t, n, fl);
    if (!server_enabled(t, server)) return VsResult::UNCLAIMED;
    const SERVER &s = t.cfg.servers[server];
    bool pair = s.port != 0 && s.port2 != 0;
    if (!by_port && pair && fl.sport != s.port && fl.sport != s.port2) return VsResult::UNCLAIMED;
    bool with_port = by_port ? s.port != 0 : s.port != 0 && !pair;
    const ETHADDR *own = arp_mac(t, s.ipaddr);
    // Without an own MAC the server's address is not announced: as with the
    // answers, the source stays.
    if (own && outer_src == q.dst) w.outer_src = &s.ipaddr;
    w.quote_dst = &s.ipaddr;
    if (with_port) w.quote_dport = &s.port;
    if (rewrite_icmp_error(v, w, client_mac(t, q.src), own)) resolved = true;
    count_from(t.trun[n], wire_count(t, v));
    return VsResult::FORWARD;
}

} // namespace trv
