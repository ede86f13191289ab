#include "trv/engine/arp.hpp"

#include "trv/common/out.hpp"
#include "trv/config/parse.hpp"
#include "trv/config/records.hpp"
#include "trv/engine/arphash.hpp"
#include "trv/engine/drops.hpp"
#include "trv/engine/engine_state.hpp"
#include "trv/engine/frames.hpp"
#include "trv/engine/interfaces.hpp"
#include "trv/engine/machash.hpp"
#include "trv/engine/nat.hpp"
#include "trv/engine/workers.hpp"

#include <cstdint>
#include <cstring>

namespace trv {

ETHADDR own_mac(const IP4ADDR &a) {
    return ETHADDR{{0x06, 0x00, a.b[0], a.b[1], a.b[2], a.b[3]}};
}

void arp_announce_entry(EngineState &t, const ARPENTRY &e) {
    if (e.net < 1 || e.net > MAX_NETWORKS) return;
    const unsigned char *f = frame_arp_request(e.ethaddr, e.ipaddr, e.ipaddr);
    if_send_set(t, f, ARP_REQUEST_LEN, t.cfg.networks[e.net].interfaces);
}

void arp_announce_all(EngineState &t, bool skip_fix) {
    ah_walk(t.arp, [&](const ARPENTRY &e) {
        if (e.vip && !(skip_fix && e.fix)) arp_announce_entry(t, e);
    });
}

void arp_probe_entry(EngineState &t, const ARPENTRY &e) {
    if (!e.vip) return;
    int n = network_of(t, e.ipaddr);
    if (n == 0) return;
    const NETWORK &net = t.cfg.networks[n];
    if (net.real.is_zero()) return;
    const unsigned char *f = frame_arp_request(net.real_mac, e.ipaddr, IP4ADDR{});
    if_send_set(t, f, ARP_REQUEST_LEN, net.interfaces);
}

namespace {

constexpr int ARP_FRAME_LEN = 42;
// Ethernet type, hardware and protocol type, their lengths and the operation:
// only Ethernet/IPv4 ARP is ours to handle.
constexpr unsigned char ARP_REQUEST_HEAD[] = {0x08, 0x06, 0x00, 0x01, 0x08,
                                              0x00, 0x06, 0x04, 0x00, 0x01};
constexpr unsigned char ARP_REPLY_HEAD[] = {0x08, 0x06, 0x00, 0x01, 0x08,
                                            0x00, 0x06, 0x04, 0x00, 0x02};
constexpr int SENDER_MAC = 22, SENDER_IP = 28, TARGET_IP = 38;

bool arp_frame(const unsigned char *f, int length, const unsigned char (&head)[10]) {
    return length >= ARP_FRAME_LEN && memcmp(f + 12, head, sizeof head) == 0;
}

// Asks for the entry's address from the real address of its network; false
// when the network has none to ask from.
bool send_request(EngineState &t, const ARPENTRY &e) {
    int n = network_of(t, e.ipaddr);
    if (n == 0) return false;
    const NETWORK &net = t.cfg.networks[n];
    if (net.real.is_zero()) return false;
    if_send_set(t, frame_arp_request(net.real_mac, e.ipaddr, net.real), ARP_REQUEST_LEN,
                net.interfaces);
    return true;
}

} // namespace

bool arp_handle_request(EngineState &t, const unsigned char *f, int length, int in) {
    if (!arp_frame(f, length, ARP_REQUEST_HEAD)) return false;
    const ARPENTRY *e = ah_lookup(t.arp, ip4_at(f + TARGET_IP));
    if (!e) return false;
    DropReason why = DROP_REASONS;
    if (!e->vip)
        // A known foreign address: its owner answers, and switching the
        // request as well would only duplicate it.
        why = DROP_ARP_KNOWN;
    else if (vrrp_backup(t) && e->ethaddr == t.vrrp.vrrp_mac)
        why = DROP_BACKUP;
    else if (!network_attached(t, e->net, in))
        why = DROP_NOT_ATTACHED;
    else if (e->ethaddr == ETHADDR{})
        // `arp` on an own address leaves it unresolved; answering with the
        // zero MAC would poison the asker's cache.
        why = DROP_UNRESOLVED;
    if (why != DROP_REASONS) {
        drop_count(t.drops, why);
        return true;
    }
    interface_send(
        t, in,
        frame_arp_reply(e->ethaddr, e->ipaddr, eth_at(f + SENDER_MAC), ip4_at(f + SENDER_IP)),
        ARP_REPLY_LEN);
    return true;
}

bool arp_handle_reply(EngineState &t, const unsigned char *f, int length, int in) {
    if (!arp_frame(f, length, ARP_REPLY_HEAD)) return false;
    const IP4ADDR sender = ip4_at(f + SENDER_IP);
    ARPENTRY *e = ah_lookup(t.arp, sender);
    if (!e) { // a backup passes nothing on
        if (!vrrp_backup(t)) return false;
        drop_count(t.drops, DROP_BACKUP);
        return true;
    }
    int n = network_of(t, sender);
    if (n == 0) return false;
    const unsigned char *m = f + SENDER_MAC;
    if (e->vip) {
        // On a backup the master answers for the shared addresses: hearing
        // it is normal, not a conflict.
        if (vrrp_backup(t)) {
            drop_count(t.drops, DROP_BACKUP);
            return true;
        }
        log_limited(t, LOGK_VIP_CONFLICT, log_source(sender.b, 4), 4,
                    "IP address conflict: %02x:%02x:%02x:%02x:%02x:%02x claims to be local VIP "
                    "%d.%d.%d.%d",
                    m[0], m[1], m[2], m[3], m[4], m[5], sender.b[0], sender.b[1], sender.b[2],
                    sender.b[3]);
        return false;
    }
    // Only an answer heard inside the sender's own network may resolve it:
    // the MAC must be reachable where we will send to it.
    if (!network_attached(t, n, in)) return false;
    unsigned now = uptime_seconds(t);
    e->ethaddr = eth_at(m);
    ++t.arp.edits;
    e->cntr = t.params.get(P_ARPLOOKUP) + 1;
    e->seen = now;
    if (e->tgt_set) mh_set_target(t.mac, e->ethaddr, e->tgt);
    // Health counts the answer towards the gateway's ARP check itself.
    if (t.hooks.arp_changed) t.hooks.arp_changed(t, sender);
    return false;
}

void arp_ask(EngineState &t, ARPENTRY &e) {
    uint32_t now = uptime_peek(t) + 1;
    if (e.asked == now) return;
    e.asked = now;
    // A worker's ARP table is a copy: the main thread asks, hears the
    // answer and hands it on.
    WORKERNOTE n;
    n.kind = NoteKind::ASK;
    n.addr = e.ipaddr;
    if (t.wk.self) {
        worker_note(t, n);
        return;
    }
    send_request(t, e);
}

const ETHADDR *arp_neighbour(EngineState &t, const IP4ADDR &hop) {
    ARPENTRY *e = ah_lookup(t.arp, hop);
    if (!e) {
        e = ah_learn(t, t.arp, hop, ETHADDR{});
        e->vis = 0;
    }
    if (!(e->ethaddr == ETHADDR{})) return &e->ethaddr;
    arp_ask(t, *e);
    return nullptr;
}

bool arp_unresolved_expired(const EngineState &t, const ARPENTRY &e) {
    return ah_passive(e) && e.asked != 0 && e.ethaddr == ETHADDR{} &&
           uptime_peek(t) + 1 - e.asked > ARPHASH_UNRESOLVED_AGE;
}

void arp_refresh_entry(EngineState &t, ARPENTRY &e) {
    if (e.vip || e.psv || e.loc) {
        if (!e.vip || t.params.get(P_SENDPROBES) != 1 || vrrp_backup(t)) return;
        // At or past the interval: `arprefresh` may have been lowered, or the
        // counter was left from the address's time as a next hop.
        if (++e.cntr >= t.params.get(P_ARPREFRESH)) {
            e.cntr = 0;
            arp_probe_entry(t, e);
        }
        return;
    }
    // Below `arplookup` the counter paces requests for an unresolved address;
    // a reply lifts it to `arplookup` + 1, from where it climbs until the
    // address is due for a refresh.
    const int32_t lookup = t.params.get(P_ARPLOOKUP);
    const int32_t refresh = t.params.get(P_ARPREFRESH);
    int32_t c = e.cntr;
    if (c == 0) {
        send_request(t, e);
        c = 1;
    } else if (static_cast<uint32_t>(c) >= static_cast<uint32_t>(lookup + refresh)) {
        // The tick of a reply's second has already run, so climbing from
        // `arplookup` + 1 to `arplookup` + `arprefresh` takes `arprefresh`
        // ticks: refreshes come exactly `arprefresh` seconds apart.
        if (send_request(t, e)) e.cntr = lookup + 1;
        return;
    } else {
        c += 1;
    }
    e.cntr = c == lookup ? 0 : c;
}

ARPENTRY *arp_own_address(EngineState &t, const IP4ADDR &a, int32_t vis) {
    int n = network_of(t, a);
    if (n == 0) return nullptr;
    ETHADDR mac = vrrp_configured(t) ? t.vrrp.vrrp_mac : own_mac(a);
    ARPENTRY *e = ah_insert(t, t.arp, a, mac);
    e->fix = 0;
    e->net = n;
    e->vip = 1;
    e->vis = vis;
    e->psv = 0;
    if (vrrp_may_announce(t)) arp_announce_entry(t, *e);
    return e;
}

bool arp_own_address_claimed(const EngineState &t, const IP4ADDR &a) {
    for (int i = 1; i <= MAX_SERVERS; ++i) {
        const SERVER &s = t.cfg.servers[i];
        if (s.enabled && s.ipaddr == a) return true;
    }
    for (int n = 1; n <= MAX_NETWORKS; ++n) {
        const NETWORK &net = t.cfg.networks[n];
        if (net.enabled && (net.real == a || net.virt == a)) return true;
    }
    bool tnat = false;
    nh_walk(t.nat_in, [&](const NHENTRY &e) { tnat = tnat || e.addr == a; });
    return tnat;
}

void arp_release_own_address(EngineState &t, const IP4ADDR &a) {
    const ARPENTRY *e = ah_lookup(t.arp, a);
    if (!e || !e->vip || e->vis || arp_own_address_claimed(t, a)) return;
    ah_delete(t.arp, a);
}

} // namespace trv
