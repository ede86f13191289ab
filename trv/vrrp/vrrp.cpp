#include "trv/vrrp/vrrp.hpp"

#include "trv/common/byteorder.hpp"
#include "trv/common/clock.hpp"
#include "trv/common/eventlog.hpp"
#include "trv/common/out.hpp"
#include "trv/config/records.hpp"
#include "trv/engine/arp.hpp"
#include "trv/engine/arphash.hpp"
#include "trv/engine/checksum.hpp"
#include "trv/engine/drops.hpp"
#include "trv/engine/engine_state.hpp"
#include "trv/engine/interfaces.hpp"
#include "trv/engine/machash.hpp"
#include "trv/engine/nat.hpp"
#include "trv/engine/sessions.hpp"
#include "trv/engine/steer.hpp"
#include "trv/engine/workers.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <sodium.h>

namespace trv {

namespace {

constexpr unsigned char GROUP_MAC[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x12};
constexpr unsigned char GROUP_ADDR[4] = {224, 0, 0, 18};
constexpr int ETH = 14, VRRP_AT = 34, BODY_AT = 42;
// A backup that has heard nothing since it asked asks again after this many
// seconds.
constexpr unsigned VRRP_BULK_ASK_EVERY = 3;

// One frame at a time, built and sent by the main thread.
unsigned char frame_buf[VRRP_FRAME_MAX];

const NETWORK &vrrp_network(const EngineState &t) {
    return t.cfg.networks[t.vrrp.network];
}

// The Ethernet, IPv4 and VRRP headers of a frame with `count` address
// words after them; the checksums are the caller's to write.
void headers(const EngineState &t, unsigned char *f, uint8_t type, int priority, int count) {
    const VRRPSTATE &v = t.vrrp;
    memcpy(f, GROUP_MAC, 6);
    memcpy(f + 6, v.vrrp_mac.b, 6);
    put16(f + 12, 0x0800);
    f[ETH] = 0x45;
    f[ETH + 1] = 0;
    put16(f + ETH + 2, static_cast<uint16_t>(36 + 4 * count));
    put16(f + ETH + 4, 0);
    put16(f + ETH + 6, 0x4000);
    f[ETH + 8] = 255;
    f[ETH + 9] = 112;
    memcpy(f + ETH + 12, vrrp_network(t).real.b, 4);
    memcpy(f + ETH + 16, GROUP_ADDR, 4);
    f[VRRP_AT] = type;
    f[VRRP_AT + 1] = v.vrid;
    f[VRRP_AT + 2] = static_cast<uint8_t>(priority);
    f[VRRP_AT + 3] = static_cast<uint8_t>(count);
    f[VRRP_AT + 4] = 0; // no authentication
    f[VRRP_AT + 5] = 1; // one second between advertisements
    memset(f + BODY_AT + 4 * count, 0, 8);
}

void finish(unsigned char *f, int count, int length) {
    csum_ip_header(f + ETH, length - ETH);
    csum_vrrp(f + VRRP_AT, count, length - VRRP_AT);
}

// Without a real address on its network the node sends nothing at all.
bool may_send(const EngineState &t) {
    return !vrrp_network(t).real.is_zero();
}

void advertise(EngineState &t, int priority) {
    if (!may_send(t)) return;
    int length = vrrp_build_advert(t, frame_buf, priority);
    if_send_set(t, frame_buf, length, vrrp_network(t).interfaces);
}

// Every own address but the networks' real ones answers with the shared MAC
// (or its own again), and so does the network that holds it.
void switch_addresses(EngineState &t, bool shared) {
    ah_walk(t.arp, [&](ARPENTRY &e) {
        if (!e.vip || e.fix) return;
        e.ethaddr = shared ? t.vrrp.vrrp_mac : own_mac(e.ipaddr);
        if (int n = network_of(t, e.ipaddr)) t.cfg.networks[n].virt_mac = e.ethaddr;
    });
    if (shared) mh_insert(t, t.ownmac, t.vrrp.vrrp_mac, 0);
}

void run_script(EngineState &t, const char *script) {
    if (script[0] && t.hooks.run_detached) t.hooks.run_detached(t, script);
}

// A node that becomes BACKUP holds nothing it can vouch for until its
// master has sent it a copy of everything.
void forget_copy(VRRPSTATE &v) {
    v.bulk_complete = 0;
    v.bulk_asked = 0;
    v.bulk_heard = v.bulk_answered = 0;
    v.bulk_phase = 0;
}

void now_master(EngineState &t) {
    t.vrrp.bulk_phase = 0;
    if (t.vrrp.state != VRRP_MASTER) ++t.vrrp.transitions;
    t.vrrp.state = VRRP_MASTER;
    log_state(t, 5, "this VRRP node is now MASTER");
    if (t.set.debug) fprintf(stderr, "this VRRP node is now MASTER\n");
    run_script(t, t.vrrp.mscript);
}

void now_backup(EngineState &t, bool echo) {
    forget_copy(t.vrrp);
    if (t.vrrp.state != VRRP_BACKUP) ++t.vrrp.transitions;
    t.vrrp.state = VRRP_BACKUP;
    log_state(t, 5, "this VRRP node is now BACKUP");
    if (echo && t.set.debug) fprintf(stderr, "this VRRP node is now BACKUP\n");
    run_script(t, t.vrrp.bscript);
}

void take_over(EngineState &t) {
    advertise(t, vrrp_effective_priority(t));
    arp_announce_all(t, true);
    now_master(t);
}

uint32_t host_order(const IP4ADDR &a) {
    return get32(a.b);
}

bool dropped(EngineState &t, DropReason why) {
    drop_count(t.drops, why);
    return false;
}

// The checks a frame must pass before its state machine sees it. Lengths
// and the IPv4 header come first: nothing is read that is not there.
bool acceptable(EngineState &t, const unsigned char *f, int length, int in) {
    const VRRPSTATE &v = t.vrrp;
    if (length < BODY_AT || f[12] != 0x08 || f[13] != 0x00 || f[ETH] != 0x45 || f[ETH + 9] != 112)
        return dropped(t, DROP_VRRP_CHECK);
    if (f[VRRP_AT + 1] != v.vrid) return dropped(t, DROP_VRRP_CHECK);
    if (t.set.debug) fprintf(stderr, "VRRP advertisement reveived for VRID %d\n", f[VRRP_AT + 1]);
    uint8_t type = f[VRRP_AT];
    if (f[ETH + 8] != 255 || type < VRRP_ADVERT || type > VRRP_BULK_END || f[VRRP_AT + 4] != 0 ||
        ip4_at(f + ETH + 12) == vrrp_network(t).real)
        return dropped(t, DROP_VRRP_CHECK);
    // Only the segment the instance runs on speaks for it.
    if (!network_attached(t, v.network, in)) return dropped(t, DROP_VRRP_CHECK);
    if (type != VRRP_ADVERT && length < VRRP_SYNC_LEN) return dropped(t, DROP_VRRP_CHECK);
    return true;
}

// A copied session names a server and one of its own targets (or backups)
// as this node knows them: anything else would send clients where the
// configuration never said.
bool pairs(const EngineState &t, int server, int target) {
    const SERVER &s = t.cfg.servers[server];
    if (!s.registered || !t.cfg.targets[target].registered) return false;
    for (int i = 0; i < s.ntargets && i < MAX_SERVER_TARGETS; ++i)
        if (s.targets[i] == target) return true;
    for (int i = 0; i < s.nbackups && i < MAX_SERVER_TARGETS; ++i)
        if (s.backups[i] == target) return true;
    return false;
}

void apply_session(EngineState &t, const unsigned char *f) {
    IP4ADDR client = ip4_at(f + BODY_AT);
    be16 cport;
    memcpy(&cport, f + BODY_AT + 6, 2);
    int server = get16(f + BODY_AT + 8), target = get16(f + BODY_AT + 10);
    uint32_t timeout = get32(f + BODY_AT + 12);
    if (timeout > 0x7fffffff) {
        drop_count(t.drops, DROP_VRRP_CHECK);
        return;
    }
    if (server < 1 || server > MAX_SERVERS || target < 1 || target > MAX_TARGETS ||
        !pairs(t, server, target)) {
        drop_count(t.drops, DROP_SYNC_ITEM);
        return;
    }
    // As when serving a client: a session the table holds already leaves
    // its old target's count (the same target for a mere refresh), and the
    // new target counts it.
    // In the table of the worker its client's frames are steered to.
    workers_take_session(t, client, cport, server, target, static_cast<int>(timeout));
}

void apply_nat(EngineState &t, const unsigned char *f) {
    IP4ADDR iaddr = ip4_at(f + BODY_AT);
    be16 iport, oport;
    memcpy(&iport, f + BODY_AT + 4, 2);
    memcpy(&oport, f + BODY_AT + 8, 2);
    // 0 TCP, 1 UDP, 2 the echo identifiers. A translation opens the NAT
    // address to the outside: only an inside host may own one, and only on
    // a port this node would have given itself.
    uint8_t kind = f[BODY_AT + 12];
    int n = network_of(t, iaddr);
    if (kind > 2 || n == 0 || t.cfg.networks[n].nat != 1 ||
        get16(f + BODY_AT + 8) < NAT_PORT_FIRST) {
        drop_count(t.drops, DROP_SYNC_NAT);
        return;
    }
    workers_take_nat(t, kind, iaddr, iport, oport);
}

// The master this backup follows, by address and by the MAC of its
// advertisements. A backup that has just started and heard no advertisement
// yet takes the copies of a node on its network that sends from the shared
// MAC, as a master does: the master's first second is not lost.
bool from_master(const EngineState &t, const unsigned char *f) {
    const VRRPSTATE &v = t.vrrp;
    IP4ADDR from = ip4_at(f + ETH + 12);
    ETHADDR mac = eth_at(f + 6);
    if (v.master.is_zero()) return mac == v.vrrp_mac && network_of(t, from) == v.network;
    return from == v.master && mac == v.master_mac;
}

void send_sync(EngineState &t, uint8_t type, const unsigned char *body) {
    int length = vrrp_build_sync(t, frame_buf, type, body);
    if_send_set(t, frame_buf, length, vrrp_network(t).interfaces);
}

// The backup's request goes out from its own MAC: the shared one belongs to
// the master, and a switch would move it to the backup's port.
void ask_for_copy(EngineState &t) {
    VRRPSTATE &v = t.vrrp;
    uint32_t now = uptime_peek(t);
    v.bulk_asked = now;
    v.bulk_heard = 0;
    if (!may_send(t)) return;
    unsigned char body[24] = {};
    int length = vrrp_build_sync(t, frame_buf, VRRP_BULK_REQUEST, body);
    ETHADDR mine = own_mac(vrrp_network(t).real);
    memcpy(frame_buf + 6, mine.b, 6);
    if_send_set(t, frame_buf, length, vrrp_network(t).interfaces);
}

void start_copy(EngineState &t) {
    VRRPSTATE &v = t.vrrp;
    if (v.bulk_phase != 0) return; // one copy at a time: the running one serves
    v.bulk_phase = 1;
    v.bulk_started_ms = 0; // the pump starts the clock
    v.bulk_sent = 0;
    v.bulk_worker = 0;
    t.sessions.bulk_cursor = t.sessions.all;
    log_state(t, 6, "VRRP backup asked for a copy of every session and translation");
}

// Worker k's record (0: the main thread's), none past the last.
EngineState *worker_record(EngineState &t, int k) {
    if (k == 0) return &t;
    return static_cast<size_t>(k) <= t.wk.list.size() ? &t.wk.list[static_cast<size_t>(k) - 1]->e
                                                      : nullptr;
}

// One frame of the copy; false once the copy has ended. The workers' tables
// are read while they wait (vrrp_bulk_pump).
bool copy_one(EngineState &t) {
    VRRPSTATE &v = t.vrrp;
    while (v.bulk_phase == 1) {
        EngineState *e = worker_record(t, v.bulk_worker);
        if (!e) {
            v.bulk_phase = 2;
            v.bulk_port = NAT_PORT_FIRST;
            break;
        }
        SESSIONTABLE &st = e->sessions;
        unsigned now = uptime_peek(t);
        while (STREF r = st.bulk_cursor) {
            const SESSION &s = st_entry(st, r);
            st.bulk_cursor = s.all_next;
            if (!st_alive(t, s, now)) continue;
            vrrp_session_sync(t, s.client, s.cport, s.server, s.target, s.stimeout);
            return true;
        }
        if (EngineState *next = worker_record(t, ++v.bulk_worker))
            next->sessions.bulk_cursor = next->sessions.all;
    }
    while (v.bulk_phase >= 2 && v.bulk_phase <= 4) {
        while (v.bulk_port < NAT_PORTS) {
            // Each outside port is one worker's to give out.
            EngineState *owner = worker_record(t, steer_nat_port_owner(v.bulk_port, t.wk.count));
            if (!owner) owner = &t;
            NATTABLE &table = v.bulk_phase == 2   ? owner->nat_tcp
                              : v.bulk_phase == 3 ? owner->nat_udp
                                                  : owner->nat_icmp;
            const NATENTRY *e = table.byport[v.bulk_port++];
            if (!e) continue;
            // The main thread's table of the kind names the protocol.
            const NATTABLE &kind = v.bulk_phase == 2   ? t.nat_tcp
                                   : v.bulk_phase == 3 ? t.nat_udp
                                                       : t.nat_icmp;
            vrrp_nat_sync(t, kind, e->iaddr, e->iport, e->oport);
            return true;
        }
        ++v.bulk_phase;
        v.bulk_port = NAT_PORT_FIRST;
    }
    unsigned char body[24] = {};
    send_sync(t, VRRP_BULK_END, body);
    v.bulk_phase = 0;
    log_state(t, 6, "VRRP copy of %llu sessions and translations sent",
              static_cast<unsigned long long>(v.bulk_sent));
    return false;
}

bool mac_matches(const char *key, const unsigned char *f) {
    unsigned char mac[VRRP_MAC_LEN];
    vrrp_sync_mac(key, f, mac);
    return crypto_verify_16(mac, f + VRRP_MAC_AT) == 0;
}

// With a sync key a copy must carry the MAC under it (or under the key it
// replaced, for a while) and a sequence number above every one taken from
// its sender. Without a key everything passes, as between nodes that never
// had one.
bool authentic(EngineState &t, const unsigned char *f, int length) {
    VRRPSTATE &v = t.vrrp;
    if (!v.synckey[0]) return true;
    if (length < VRRP_SYNC_AUTH_LEN) return dropped(t, DROP_SYNC_AUTH);
    if (!mac_matches(v.synckey, f) &&
        !(v.prevkey[0] && uptime_peek(t) <= v.prevkey_until && mac_matches(v.prevkey, f)))
        return dropped(t, DROP_SYNC_AUTH);
    uint64_t seq = static_cast<uint64_t>(get32(f + VRRP_SEQ_AT)) << 32 | get32(f + VRRP_SEQ_AT + 4);
    IP4ADDR from = ip4_at(f + ETH + 12);
    VRRPSTATE::SEEN *slot = nullptr;
    for (VRRPSTATE::SEEN &s : v.seen)
        if (s.from == from) slot = &s;
    if (!slot) {
        slot = &v.seen[v.seen_next];
        v.seen_next = (v.seen_next + 1) % static_cast<int>(std::size(v.seen));
        *slot = {from, 0};
    }
    if (seq <= slot->seq) return dropped(t, DROP_SYNC_REPLAY);
    slot->seq = seq;
    return true;
}

bool may_sync(const EngineState &t, ParamId on) {
    return t.params.get(on) == 1 && vrrp_active(t) && t.vrrp.state == VRRP_MASTER && may_send(t);
}

} // namespace

int vrrp_effective_priority(const EngineState &t) {
    const VRRPSTATE &v = t.vrrp;
    if (!vrrp_active(t) || !v.tracking || v.priority == 255) return v.priority;
    int down = 0;
    const GATEWAY &g = t.cfg.gateway;
    if (g.active && t.gateway_status == 0 && g.trackval != 0) down = g.trackval;
    for (int n = 1; n <= MAX_TARGETS; ++n) {
        const TARGET &tg = t.cfg.targets[n];
        if (tg.registered && tg.trackval != 0 && (!tg.enabled || t.trun[n].status == 0))
            down += tg.trackval;
    }
    if (down == 0 || v.priority == 1) return v.priority;
    return v.priority - down < 1 ? 1 : v.priority - down;
}

int vrrp_build_advert(const EngineState &t, unsigned char *f, int priority) {
    int count = 0;
    ah_walk(t.arp, [&](const ARPENTRY &e) {
        if (count < VRRP_MAX_ADDRESSES && e.vip && e.ethaddr == t.vrrp.vrrp_mac)
            memcpy(f + BODY_AT + 4 * count++, e.ipaddr.b, 4);
    });
    headers(t, f, VRRP_ADVERT, priority, count);
    int length = 50 + 4 * count;
    finish(f, count, length);
    return length;
}

int vrrp_build_sync(EngineState &t, unsigned char *f, uint8_t type, const unsigned char *body) {
    VRRPSTATE &v = t.vrrp;
    memcpy(f + BODY_AT, body, 24);
    headers(t, f, type, vrrp_effective_priority(t), 6);
    if (!v.synckey[0]) {
        finish(f, 6, VRRP_SYNC_LEN);
        return VRRP_SYNC_LEN;
    }
    // The sequence starts from the wall clock in the upper half, so that a
    // restarted master still counts above everything it sent before.
    uint64_t wall = static_cast<uint64_t>(t.uptime.start) + uptime_peek(t);
    v.send_seq = std::max(v.send_seq + 1, wall << 32);
    put32(f + VRRP_SEQ_AT, static_cast<uint32_t>(v.send_seq >> 32));
    put32(f + VRRP_SEQ_AT + 4, static_cast<uint32_t>(v.send_seq));
    put16(f + ETH + 2, VRRP_SYNC_AUTH_LEN - ETH);
    csum_ip_header(f + ETH, VRRP_SYNC_AUTH_LEN - ETH);
    // The VRRP checksum covers the 40 bytes of the message, as without a key.
    csum_vrrp(f + VRRP_AT, 6, VRRP_SYNC_LEN - VRRP_AT);
    vrrp_sync_mac(v.synckey, f, f + VRRP_MAC_AT);
    return VRRP_SYNC_AUTH_LEN;
}

void vrrp_sync_mac(const char *key, const unsigned char *f, unsigned char *mac) {
    crypto_auth_hmacsha256_state state;
    unsigned char full[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char *>(key), strlen(key));
    crypto_auth_hmacsha256_update(&state, f + ETH + 12, VRRP_MAC_AT - (ETH + 12));
    crypto_auth_hmacsha256_final(&state, full);
    memcpy(mac, full, VRRP_MAC_LEN);
}

void vrrp_start(EngineState &t) {
    VRRPSTATE &v = t.vrrp;
    if (v.state != VRRP_INITIALIZE) return;
    v.master = IP4ADDR{};
    if (v.priority == 255) {
        // The first advertisement goes out before the addresses move to the
        // shared MAC, so it lists none; the next one, a second later, does.
        advertise(t, vrrp_effective_priority(t));
        switch_addresses(t, true);
        arp_announce_all(t, true);
        now_master(t);
        return;
    }
    switch_addresses(t, true);
    v.last_advert = static_cast<int32_t>(uptime_seconds(t));
    now_backup(t, true);
}

void vrrp_stop(EngineState &t) {
    VRRPSTATE &v = t.vrrp;
    if (v.state == VRRP_MASTER) advertise(t, 0);
    switch_addresses(t, false);
    arp_announce_all(t, true);
    if (v.state != VRRP_INITIALIZE) ++v.transitions;
    v.state = VRRP_INITIALIZE;
    log_state(t, 5, "vrrp off and in state INITIALIZE");
}

void vrrp_tick(EngineState &t) {
    VRRPSTATE &v = t.vrrp;
    if (v.state == VRRP_MASTER) {
        advertise(t, vrrp_effective_priority(t));
    } else if (v.state == VRRP_BACKUP) {
        long silent = static_cast<long>(uptime_seconds(t)) - v.last_advert;
        if (silent > t.params.get(P_VRRPMASTERDOWN)) {
            take_over(t);
            return;
        }
        // Asked and heard nothing since: the request or the end of the copy
        // may have been lost, ask again.
        if (!v.bulk_complete && !v.master.is_zero() && !v.bulk_heard &&
            uptime_seconds(t) - v.bulk_asked >= VRRP_BULK_ASK_EVERY)
            ask_for_copy(t);
    }
}

void vrrp_receive(EngineState &t, const unsigned char *f, int length, int in) {
    if (!acceptable(t, f, length, in)) return;
    VRRPSTATE &v = t.vrrp;
    uint8_t type = f[VRRP_AT];
    int priority = f[VRRP_AT + 2];
    IP4ADDR from = ip4_at(f + ETH + 12);
    int32_t now = static_cast<int32_t>(uptime_seconds(t));
    if (v.state == VRRP_MASTER) {
        // A sync frame speaks for the tables, never for the role: its
        // priority byte would let anyone on the segment unseat the master.
        if (type == VRRP_BULK_REQUEST && network_of(t, from) == v.network &&
            authentic(t, f, length)) {
            start_copy(t);
            return;
        }
        if (type != VRRP_ADVERT) {
            drop_count(t.drops, DROP_VRRP_SYNC);
            return;
        }
        if (priority == 0) {
            advertise(t, vrrp_effective_priority(t));
            return;
        }
        int own = vrrp_effective_priority(t);
        if (priority > own ||
            (priority == own && host_order(from) > host_order(vrrp_network(t).real))) {
            v.last_advert = now;
            v.master = from;
            v.master_mac = eth_at(f + 6);
            now_backup(t, false);
            ask_for_copy(t);
        }
        return;
    }
    if (v.state != VRRP_BACKUP) {
        drop_count(t.drops, DROP_VRRP);
        return;
    }
    if (type == VRRP_ADVERT) {
        if (priority == 0) {
            v.last_advert = 0;
            return;
        }
        bool known = from == v.master;
        v.master = from;
        v.master_mac = eth_at(f + 6);
        if (!known && !v.bulk_complete) ask_for_copy(t);
        // Preempting before the copy is complete would reset the master's
        // clients. A master that has never answered the request (a standard
        // router) sends no copy: nothing to wait for.
        if (t.params.get(P_VRRPPREEMPT) == 1 && priority < vrrp_effective_priority(t) &&
            (v.bulk_complete || !v.bulk_answered))
            return;
        v.last_advert = now;
        return;
    }
    if (type == VRRP_BULK_REQUEST) {
        drop_count(t.drops, DROP_VRRP);
        return;
    }
    // Sync frames change the tables that take over the master's clients:
    // only the master this node follows may send them.
    if (!from_master(t, f)) {
        drop_count(t.drops, DROP_VRRP_SYNC);
        return;
    }
    if (!authentic(t, f, length)) return;
    v.bulk_heard = v.bulk_answered = 1;
    if (type == VRRP_BULK_END) {
        if (!v.bulk_complete) log_state(t, 6, "VRRP copy from the master complete");
        v.bulk_complete = 1;
    } else if (type == VRRP_SESSION_SYNC && t.params.get(P_SESSIONSYNC) == 1)
        apply_session(t, f);
    else if (type == VRRP_NAT_SYNC && t.params.get(P_NATSYNC) == 1)
        apply_nat(t, f);
    else
        drop_count(t.drops, DROP_VRRP);
}

bool vrrp_bulk_sending(const EngineState &t) {
    return t.vrrp.bulk_phase != 0;
}

void vrrp_bulk_pump(EngineState &t, uint64_t now_ms) {
    VRRPSTATE &v = t.vrrp;
    if (v.bulk_phase == 0) return;
    if (v.state != VRRP_MASTER || !may_send(t)) {
        v.bulk_phase = 0;
        return;
    }
    if (!v.bulk_started_ms) v.bulk_started_ms = now_ms ? now_ms : 1;
    // A small head start, then the rate: the data path gets the rest.
    uint64_t due = 16 + (now_ms - v.bulk_started_ms) * VRRP_BULK_RATE / 1000;
    if (v.bulk_sent >= due) return;
    WorkersParked parked(t);
    for (int n = 0; n < 256 && v.bulk_sent < due; ++n) {
        if (!copy_one(t)) return;
        ++v.bulk_sent;
    }
}

void vrrp_release(EngineState &t) {
    if (!vrrp_configured(t) || t.vrrp.state != VRRP_MASTER) return;
    advertise(t, 0);
    // The process ends next: a frame left in a transmit ring would never go.
    if_flush(t);
}

void vrrp_session_sync(EngineState &t, const IP4ADDR &client, be16 cport, int server, int target,
                       int stimeout) {
    if (!may_sync(t, P_SESSIONSYNC)) return;
    unsigned char body[24] = {};
    memcpy(body, client.b, 4);
    memcpy(body + 6, &cport, 2);
    put16(body + 8, static_cast<uint16_t>(server));
    put16(body + 10, static_cast<uint16_t>(target));
    put32(body + 12, static_cast<uint32_t>(stimeout));
    send_sync(t, VRRP_SESSION_SYNC, body);
}

void vrrp_nat_sync(EngineState &t, const NATTABLE &table, const IP4ADDR &iaddr, be16 iport,
                   be16 oport) {
    if (!may_sync(t, P_NATSYNC)) return;
    unsigned char body[24] = {};
    memcpy(body, iaddr.b, 4);
    memcpy(body + 4, &iport, 2);
    memcpy(body + 8, &oport, 2);
    body[12] = &table == &t.nat_tcp ? 0 : &table == &t.nat_udp ? 1 : 2;
    send_sync(t, VRRP_NAT_SYNC, body);
}

void vrrp_show(EngineState &t, Out &out) {
    const VRRPSTATE &v = t.vrrp;
    if (!vrrp_active(t)) {
        out.print("  %-10s%s", "state", "OFF\n");
        return;
    }
    static const char *const STATES[] = {"INITIALIZE\n", "MASTER\n", "BACKUP\n"};
    out.print("  %-10s%s", "state", STATES[v.state >= 0 && v.state <= 2 ? v.state : 0]);
    out.print("  %-10s%d\n", "vrid", v.vrid);
    out.print("  %-10s%d\n", "priority", v.priority);
    if (v.tracking) {
        int effective = vrrp_effective_priority(t);
        if (effective == v.priority)
            out.print("  %-10s%s", "tracking", "priority not degraded\n");
        else
            out.print("  %-10spriority degraded to %d\n", "tracking", effective);
    }
    if (v.mscript[0]) out.print("  %-10s\"%s\"\n", "mscript", v.mscript);
    if (v.bscript[0]) out.print("  %-10s\"%s\"\n", "bscript", v.bscript);
    out.print("  %-10s%s", "sync", v.synckey[0] ? "authenticated\n" : "unauthenticated\n");
    if (v.state == VRRP_BACKUP)
        out.print("  %-10s%s", "copy", v.bulk_complete ? "complete\n" : "incomplete\n");
    int i = 0;
    ah_walk(t.arp, [&](const ARPENTRY &e) {
        if (memcmp(e.ethaddr.b, v.vrrp_mac.b, 5) != 0) return;
        char label[16];
        snprintf(label, sizeof label, "ipaddr%d", i++);
        out.print("  %-10s%d.%d.%d.%d\n", label, e.ipaddr.b[0], e.ipaddr.b[1], e.ipaddr.b[2],
                  e.ipaddr.b[3]);
    });
}

} // namespace trv
