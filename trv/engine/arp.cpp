#include "trv/engine/arp.hpp"

#include "trv/common/out.hpp"
#include "trv/common/trv.hpp"
#include "trv/config/interpreter.hpp"
#include "trv/config/parse.hpp"
#include "trv/config/records.hpp"
#include "trv/engine/arphash.hpp"
#include "trv/engine/frames.hpp"
#include "trv/engine/interfaces.hpp"
#include "trv/vrrp/vrrp.hpp"

namespace trv {

ETHADDR own_mac(const IP4ADDR &a) {
    return ETHADDR{{0x06, 0x00, a.b[0], a.b[1], a.b[2], a.b[3]}};
}

void arp_announce_entry(Trv &t, const ARPENTRY &e) {
    if (e.net < 1 || e.net > MAX_NETWORKS) return;
    const unsigned char *f = frame_arp_request(e.ethaddr, e.ipaddr, e.ipaddr);
    if_send_set(t, f, ARP_REQUEST_LEN, t.cfg.networks[e.net].interfaces);
}

void arp_announce_all(Trv &t, bool skip_fix) {
    ah_walk(t.arp, [&](const ARPENTRY &e) {
        if (e.vip && !(skip_fix && e.fix)) arp_announce_entry(t, e);
    });
}

void arp_probe_entry(Trv &t, const ARPENTRY &e) {
    if (!e.vip) return;
    int n = network_of(t, e.ipaddr);
    if (n == 0) return;
    const NETWORK &net = t.cfg.networks[n];
    if (net.real.is_zero()) return;
    const unsigned char *f = frame_arp_request(net.real_mac, e.ipaddr, IP4ADDR{});
    if_send_set(t, f, ARP_REQUEST_LEN, net.interfaces);
}

namespace {
bool address_arg(Trv &t, const char *v, IP4ADDR &a, Out &out) {
    if (parse_ip4(v, a)) return true;
    cmd_fail(t, out, "invalid ip4-address %s\n", v);
    return false;
}
} // namespace

void cmd_arp(Trv &t, int, char **argv, Out &out) {
    IP4ADDR a;
    if (!address_arg(t, argv[1], a, out)) return;
    ARPENTRY *e = ah_insert(t, t.arp, a, ETHADDR{});
    e->vis = 1;
    e->psv = 0;
}

// `no arp` and `no vip` both forget the address, whatever kind of entry it is.
void cmd_no_arp(Trv &t, int, char **argv, Out &out) {
    IP4ADDR a;
    if (!address_arg(t, argv[1], a, out)) return;
    ah_delete(t.arp, a);
}

void cmd_vip(Trv &t, int, char **argv, Out &out) {
    IP4ADDR a;
    if (!address_arg(t, argv[1], a, out)) return;
    int n = network_of(t, a);
    if (n == 0) {
        cmd_fail(t, out, "no network for %s\n", argv[1]);
        return;
    }
    ETHADDR mac = vrrp_configured(t) ? t.vrrp.vrrp_mac : own_mac(a);
    ARPENTRY *e = ah_insert(t, t.arp, a, mac);
    e->fix = 0;
    e->net = n;
    e->vip = e->vis = 1;
    e->psv = 0;
    if (vrrp_may_announce(t)) arp_announce_entry(t, *e);
}

} // namespace trv
