#include "trv/health/probes.hpp"

#include "trv/engine/frame_view.hpp"

#include "trv/common/byteorder.hpp"
#include "trv/common/clock.hpp"
#include "trv/config/records.hpp"
#include "trv/engine/arp.hpp"
#include "trv/engine/arphash.hpp"
#include "trv/engine/engine_state.hpp"
#include "trv/engine/frame_view.hpp"
#include "trv/engine/frames.hpp"
#include "trv/engine/interfaces.hpp"
#include "trv/engine/machash.hpp"
#include "trv/health/health_state.hpp"
#include "trv/health/verdict.hpp"

#include <cstring>

namespace trv {

TCPPROBEPORTS &tcp_probe_ports(EngineState &t) {
    return t.tcp_probe_ports;
}

namespace {

constexpr int PROTO_ICMP = 1;
constexpr int PROTO_TCP = 6;
constexpr int PROTO_UDP = 17;
constexpr int ICMP_ECHO_HLEN = 8;
constexpr int UDP_HLEN = 8;
constexpr int AGENT_ANSWER_LEN = 6; // target number and value
constexpr int TCP_HLEN = 20;
constexpr unsigned char TCP_FIN = 0x01, TCP_SYN = 0x02, TCP_RST = 0x04, TCP_ACK = 0x10;
// The timestamp option is looked for where an answer to the probe's SYN
// carries it, not parsed from the option list.
constexpr int TS_SCAN_FIRST = 18, TS_SCAN_LAST = 82;
constexpr int TS_OPTION_LEN = 10;

bool target_number(unsigned n) {
    return n >= 1 && n <= MAX_TARGETS;
}

const NETWORK *network_record(const EngineState &t, int n) {
    return n >= 1 && n <= MAX_NETWORKS ? &t.cfg.networks[n] : nullptr;
}

// An entry whose MAC is still all zero has not been answered: a probe to it
// could only be flooded or lost.
const ARPENTRY *resolved(const ARPENTRY *e) {
    static const ETHADDR none;
    return e && !(e->ethaddr == none) ? e : nullptr;
}

// True when the check's interval has come round at `now`. A check the
// scheduler has not seen since it was configured is due in the interval's
// last second counted from now, then every interval seconds.
bool due(CHECK &c, int32_t interval, unsigned now) {
    if (c.next_due == 0) c.next_due = now + static_cast<uint32_t>(interval) - 1;
    if (now < c.next_due) return false;
    c.next_due = now + static_cast<uint32_t>(interval);
    return true;
}

// The probe steps count seconds in which they run, not time: the seconds
// without a step (the target disabled or unregistered, the gateway inactive,
// the main loop late) push the due times back. Returns those seconds.
uint32_t steps_missed(uint32_t &step_due, unsigned now) {
    uint32_t missed = step_due != 0 && now > step_due ? now - step_due : 0;
    step_due = now + 1;
    return missed;
}

void postpone(CHECK &c, uint32_t seconds) {
    if (c.next_due != 0) c.next_due += seconds;
}

int32_t next_ping_seq(int32_t seq) {
    return seq + 1 > 65534 ? 0 : seq + 1;
}

// The network a target's probes leave and its answers come through: its own,
// or for a target that is reached through IP-in-IP from another subnet, that
// of the route or gateway towards it. `hop` is the neighbour the probes go
// to.
int probe_network(const EngineState &t, const TARGET &g, IP4ADDR &hop) {
    hop = g.ipaddr;
    int net = g.network;
    if (net == 0 && g.ipip) hop = route_next_hop(t, g.ipaddr, net);
    return net;
}

int probe_network(const EngineState &t, const TARGET &g) {
    IP4ADDR hop;
    return probe_network(t, g, hop);
}

// Where the peer's MAC was last learned, provided that interface belongs to
// the network the probe is meant for.
void send_probe(EngineState &t, int net, const ETHADDR &peer, const unsigned char *frame,
                int length) {
    int slot = mh_lookup(t.mac, peer);
    if (network_attached(t, net, slot)) interface_send(t, slot, frame, length);
}

uint16_t take_tcp_port(EngineState &t) {
    TCPPROBEPORTS &c = tcp_probe_ports(t);
    uint16_t port = c.next;
    c.next = port >= TCP_PROBE_PORT_LAST || port < TCP_PROBE_PORT_FIRST
                 ? TCP_PROBE_PORT_FIRST
                 : static_cast<uint16_t>(port + 1);
    return port;
}

// A received IPv4 datagram, all of it inside the frame. `l4len` is 0 for a
// fragment after the first, which carries no transport header.
struct Datagram {
    const unsigned char *l4 = nullptr;
    int l4len = 0;
    int proto = 0;
    IP4ADDR src, dst;
};

// Answers are whole datagrams: one cut short by the frame is none.
bool locate(const FrameView &v, Datagram &d) {
    if (!v.ipv4 || FRAME_ETH_LEN + v.total > v.length) return false;
    d.proto = v.proto;
    d.src = v.src;
    d.dst = v.dst;
    d.l4 = v.frame + v.l4;
    d.l4len = v.later_fragment ? 0 : v.total - v.ihl;
    return true;
}

bool from_target(const TARGET &g, const IP4ADDR &src) {
    return !g.ipaddr.is_zero() && g.ipaddr == src;
}

bool echo_reply(HealthState &t, const Datagram &d, int in) {
    if (d.l4len < ICMP_ECHO_HLEN || d.l4[0] != 0) return false;
    unsigned id = get16(d.l4 + 4);
    if (target_number(id)) {
        const TARGET &g = t.cfg.targets[id];
        if (!from_target(g, d.src)) return false;
        if (g.ping_interval > 0 && network_attached(t, probe_network(t, g), in)) {
            t.checks[id].ping.last_ok = static_cast<int32_t>(uptime_seconds(t));
            target_evaluate(t, static_cast<int>(id));
        }
        return true;
    }
    const GATEWAY &gw = t.cfg.gateway;
    if (id != GATEWAY_PING_ID || gw.ipaddr.is_zero() || !(gw.ipaddr == d.src)) return false;
    if (gw.ping_interval > 0) t.gateway.ping.last_ok = static_cast<int32_t>(uptime_seconds(t));
    return true;
}

// Every UDP datagram from a network to the balancer's real address there is
// taken for an agent answer: nothing else is addressed to it over UDP.
bool agent_answer(HealthState &t, const Datagram &d, int in) {
    int from = network_of(t, d.src);
    // From beyond a router only an IP-in-IP target's agent answers: other
    // datagrams from there are none of the checks' business.
    const bool remote = from == 0;
    if (remote) route_next_hop(t, d.src, from);
    const NETWORK *net = network_record(t, from);
    if (!net || net->real.is_zero() || !(net->real == d.dst)) return false;
    const bool sized =
        d.l4len >= UDP_HLEN + AGENT_ANSWER_LEN && get16(d.l4 + 4) == UDP_HLEN + AGENT_ANSWER_LEN;
    const unsigned char *answer = d.l4 + UDP_HLEN;
    unsigned n = sized ? get16(answer) : 0;
    if (!target_number(n)) return !remote;
    const TARGET &g = t.cfg.targets[n];
    if (remote && (!g.ipip || !from_target(g, d.src))) return false;
    if (!from_target(g, d.src) || g.agent_interval <= 0 ||
        !network_attached(t, probe_network(t, g), in))
        return true;
    int32_t &value = t.trun[n].agent_value;
    value = static_cast<int32_t>(get32(answer + 2));
    // 0 is the agent's way of reporting the target down.
    t.checks[n].agent.last_ok = value == 0 ? 0 : static_cast<int32_t>(uptime_seconds(t));
    target_evaluate(t, static_cast<int>(n));
    return true;
}

const unsigned char *find_timestamp(const Datagram &d) {
    for (int i = TS_SCAN_FIRST; i <= TS_SCAN_LAST && i + TS_OPTION_LEN <= d.l4len; ++i)
        if (d.l4[i] == 8 && d.l4[i + 1] == 10) return d.l4 + i;
    return nullptr;
}

// The probe's SYN carries the target number in the upper half of its
// sequence number, so the target's segments carry it in their acknowledgement.
bool tcpopen_answer(HealthState &t, const unsigned char *frame, const Datagram &d, int in) {
    if (d.l4len < TCP_HLEN) return false;
    const unsigned char *tcp = d.l4;
    unsigned n = get32(tcp + 8) >> 16;
    if (!target_number(n)) return false;
    const TARGET &g = t.cfg.targets[n];
    CHECK &check = t.checks[n].tcpopen;
    int way = probe_network(t, g);
    const NETWORK *net = network_record(t, way);
    if (!from_target(g, d.src) || !net || net->real.is_zero() || !(net->real == d.dst) ||
        !network_attached(t, way, in) || g.tcpopen_interval <= 0)
        return false;

    unsigned char flags = tcp[13];
    if (flags & TCP_RST) return true;
    if (!(flags & TCP_ACK)) {
        check.last_ok = 0;
        target_evaluate(t, static_cast<int>(n));
        return true;
    }
    bool syn = flags & TCP_SYN;
    if (!syn && !(flags & TCP_FIN)) return true;
    unsigned now = uptime_seconds(t);
    if (syn) {
        check.last_ok = static_cast<int32_t>(now);
        target_evaluate(t, static_cast<int>(n));
    }

    const unsigned char *ts = find_timestamp(d);
    if (!ts) return true;
    ETHADDR own, peer;
    memcpy(own.b, frame, 6);
    memcpy(peer.b, frame + 6, 6);
    uint16_t own_port = get16(tcp + 2);
    uint16_t peer_port = static_cast<uint16_t>(g.tcpopen_port);
    uint32_t base = static_cast<uint32_t>(n) << 16;
    uint32_t ack = get32(tcp + 4) + 1;
    uint32_t tsecr = get32(ts + 2);
    if (syn) {
        // The handshake is completed and closed at once: the check needs
        // nothing more, and the target must not keep the connection.
        interface_send(t, in,
                       frame_tcp_ack(t.tcp_ip_id, own, d.dst, own_port, peer, d.src, peer_port,
                                     base + 1, ack, now, tsecr),
                       TCP_ACK_LEN);
        interface_send(t, in,
                       frame_tcp_finack(t.tcp_ip_id, own, d.dst, own_port, peer, d.src, peer_port,
                                        base + 1, ack, now, tsecr),
                       TCP_ACK_LEN);
    } else {
        interface_send(t, in,
                       frame_tcp_ack(t.tcp_ip_id, own, d.dst, own_port, peer, d.src, peer_port,
                                     base + 2, ack, now, tsecr),
                       TCP_ACK_LEN);
    }
    return true;
}

} // namespace

void probe_target(HealthState &t, int n) {
    if (!target_number(static_cast<unsigned>(n))) return;
    const TARGET &g = t.cfg.targets[n];
    TARGETHEALTH &h = t.checks[n];
    IP4ADDR hop;
    int way = probe_network(t, g, hop);
    const NETWORK *net = network_record(t, way);
    if (!g.enabled || !net || net->real.is_zero()) return;
    const ARPENTRY *own = ah_lookup(t.arp, net->real);
    if (!own) return;
    // The tick's second: the schedule never sees a second twice.
    unsigned now = uptime_peek(t);
    if (uint32_t missed = steps_missed(h.step_due, now)) {
        postpone(h.ping, missed);
        postpone(h.agent, missed);
        postpone(h.tcpopen, missed);
    }
    // A target beyond a router: its probes go to the router's MAC, which
    // is asked for here when no frame asked for it yet, and again every
    // `arprefresh` seconds: the router's entry stands for the target's in
    // its verdict, and nothing else refreshes an entry learned for frames.
    const ETHADDR *peer_mac = nullptr;
    if (way == g.network) {
        if (const ARPENTRY *e = resolved(ah_lookup(t.arp, g.ipaddr))) peer_mac = &e->ethaddr;
    } else {
        peer_mac = arp_neighbour(t, hop);
        ARPENTRY *e = ah_lookup(t.arp, hop);
        if (peer_mac && e &&
            (e->seen == 0 || now - e->seen >= static_cast<unsigned>(t.params.get(P_ARPREFRESH))))
            arp_ask(t, *e);
    }
    auto target = static_cast<uint16_t>(n);

    if (g.ping_interval > 0 && due(h.ping, g.ping_interval, now) && peer_mac) {
        send_probe(t, way, *peer_mac,
                   frame_icmp_echo(own->ethaddr, net->real, *peer_mac, g.ipaddr,
                                   static_cast<uint16_t>(h.ping_seq), target),
                   ICMP_ECHO_LEN);
        h.ping_seq = next_ping_seq(h.ping_seq);
    }
    if (g.agent_interval > 0 && due(h.agent, g.agent_interval, now) && peer_mac) {
        auto port = static_cast<uint16_t>(t.params.get(P_HCPORTOFFSET) + n);
        send_probe(t, way, *peer_mac,
                   frame_agent_query(own->ethaddr, net->real, port, *peer_mac, g.ipaddr,
                                     static_cast<uint16_t>(g.agent_port), target),
                   AGENT_QUERY_LEN);
    }
    if (g.tcpopen_interval > 0 && due(h.tcpopen, g.tcpopen_interval, now) && peer_mac) {
        send_probe(t, way, *peer_mac,
                   frame_tcp_syn(t.tcp_ip_id, own->ethaddr, net->real, take_tcp_port(t), *peer_mac,
                                 g.ipaddr, static_cast<uint16_t>(g.tcpopen_port),
                                 static_cast<uint32_t>(n) << 16, uptime_seconds(t)),
                   TCP_SYN_LEN);
    }
}

void probe_gateway(HealthState &t) {
    const GATEWAY &gw = t.cfg.gateway;
    GATEWAYHEALTH &h = t.gateway;
    if (!gw.active) return;
    unsigned now = uptime_peek(t);
    if (uint32_t missed = steps_missed(h.step_due, now)) {
        postpone(h.ping, missed);
        postpone(h.arp, missed);
    }
    int gn = network_of(t, gw.ipaddr);
    const NETWORK *net = network_record(t, gn);
    if (net && net->real.is_zero()) net = nullptr;

    if (gw.ping_interval > 0 && due(h.ping, gw.ping_interval, now)) {
        const ARPENTRY *e = resolved(ah_lookup(t.arp, gw.ipaddr));
        if (e && net) {
            send_probe(t, gn, e->ethaddr,
                       frame_icmp_echo(net->real_mac, net->real, e->ethaddr, gw.ipaddr,
                                       static_cast<uint16_t>(h.ping_seq), GATEWAY_PING_ID),
                       ICMP_ECHO_LEN);
            h.ping_seq = next_ping_seq(h.ping_seq);
        }
    }
    if (gw.arp_interval > 0 && due(h.arp, gw.arp_interval, now) && net)
        if_send_set(t, frame_arp_request(net->real_mac, gw.ipaddr, net->real), ARP_REQUEST_LEN,
                    net->interfaces);
}

void health_arp_changed(EngineState &t, const IP4ADDR &addr) {
    // The hook is set on the daemon's record only, which holds health's.
    HealthState &h = static_cast<HealthState &>(t);
    const GATEWAY &gw = h.cfg.gateway;
    if (gw.active && gw.arp_interval > 0 && addr == gw.ipaddr)
        h.gateway.arp.last_ok = static_cast<int32_t>(uptime_seconds(h));
    const ARPENTRY *e = ah_lookup(t.arp, addr);
    if (e && e->tgt_set) target_evaluate(h, e->tgt);
}

bool health_answer(HealthState &t, const unsigned char *frame, int length, int in) {
    if (length < FRAME_ETH_LEN) return false;
    FrameView v;
    // Parsing only reads the frame.
    frame_parse(const_cast<unsigned char *>(frame), length, v);
    return health_answer(t, v, in);
}

bool health_answer(HealthState &t, const FrameView &v, int in) {
    const unsigned char *frame = v.frame;
    if (frame[0] != 0x06 || frame[1] != 0x00) return false;
    Datagram d;
    if (!locate(v, d)) return false;
    // The outbound NAT address shares the generated MACs; its traffic
    // belongs to the translation, whatever it looks like.
    if (t.cfg.nat_outside_network != 0 && d.dst == t.cfg.nat_outside_virt) return false;
    switch (d.proto) {
    case PROTO_ICMP:
        return echo_reply(t, d, in);
    case PROTO_UDP:
        return agent_answer(t, d, in);
    case PROTO_TCP:
        return tcpopen_answer(t, frame, d, in);
    default:
        return false;
    }
}

} // namespace trv
