#include "trv/engine/dispatch.hpp"

#include "trv/common/byteorder.hpp"
#include "trv/common/trv.hpp"
#include "trv/config/records.hpp"
#include "trv/engine/arp.hpp"
#include "trv/engine/arphash.hpp"
#include "trv/engine/frames.hpp"
#include "trv/engine/interfaces.hpp"
#include "trv/engine/l2switch.hpp"
#include "trv/engine/machash.hpp"
#include "trv/engine/sessions.hpp"
#include "trv/engine/virtual_servers.hpp"
#include "trv/health/probes.hpp"
#include "trv/vrrp/vrrp.hpp"

#include <cstdio>
#include <cstring>

namespace trv {

namespace {

constexpr int ETH_HLEN = 14;
constexpr unsigned char VRRP_GROUP_MAC[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x12};

// An IPv4 frame whose header fits: 08 00, version 4, IHL of 5 or more.
bool ipv4(const unsigned char *f, int length) {
    if (length < ETH_HLEN + 20 || f[12] != 0x08 || f[13] != 0x00) return false;
    int ihl = (f[14] & 0x0f) * 4;
    return (f[14] >> 4) == 4 && ihl >= 20 && length >= ETH_HLEN + ihl;
}

enum Verdict { NEXT, DONE, SKIP_TO_FORWARDING };

// An echo request for one of the balancer's own addresses.
Verdict own_ping(Trv &t, int in, unsigned char *f, int length) {
    if (!ipv4(f, length) || f[23] != 1) return NEXT;
    int icmp = ETH_HLEN + (f[14] & 0x0f) * 4;
    if (length <= icmp || f[icmp] != 8) return NEXT;
    IP4ADDR dst = ip4_at(f + 30);
    const ARPENTRY *e = ah_lookup(t.arp, dst);
    if (!e) {
        if (t.set.debug) fputs("vip not in arphash\n", stderr);
        return NEXT;
    }
    if (!e->vip) return vrrp_backup(t) ? DONE : SKIP_TO_FORWARDING;
    if (vrrp_backup(t) && e->ethaddr == t.vrrp.vrrp_mac) return DONE;
    if (!network_attached(t, e->net, in)) return DONE;
    if (t.params.get(P_LOCALVIRT) == 1 && dst == t.cfg.networks[e->net].virt) return DONE;
    if (frame_icmp_reply(f, length)) interface_send(t, in, f, length);
    return DONE;
}

// Routing for hosts that use the balancer's virtual address as their next
// hop. Returns whether the frame goes on to layer 2; `resolved` is set once
// its destination MAC was chosen.
bool ip_forward(Trv &t, unsigned char *f, int length, bool &resolved) {
    if (t.params.get(P_IPFORWARDING) != 1 || resolved || !ipv4(f, length) || (f[0] & 1))
        return true;
    IP4ADDR dst = ip4_at(f + 30);
    int n = network_of(t, dst);
    if (n != 0) {
        const ETHADDR *src = network_mac(t, n);
        if (!src) return false;
        memcpy(f + 6, src->b, 6);
        if (const ARPENTRY *e = ah_lookup(t.arp, dst)) {
            memcpy(f, e->ethaddr.b, 6);
            resolved = true;
            return true;
        }
        // An unknown neighbour: ask for it once and drop this frame; the
        // entry stays passive, so later frames do not ask again.
        ARPENTRY *e = ah_insert(t, t.arp, dst, ETHADDR{});
        e->vis = 0;
        const NETWORK &net = t.cfg.networks[n];
        if (!net.real.is_zero())
            if_send_set(t, frame_arp_request(net.real_mac, dst, net.real), ARP_REQUEST_LEN,
                        net.interfaces);
        return false;
    }
    const GATEWAY &gw = t.cfg.gateway;
    if (!gw.active) return false;
    int g = network_of(t, gw.ipaddr);
    if (g == 0) {
        resolved = true;
        return true;
    }
    const ARPENTRY *e = ah_lookup(t.arp, gw.ipaddr);
    const ETHADDR *src = network_mac(t, g);
    if (!e || !src) return false;
    memcpy(f + 6, src->b, 6);
    memcpy(f, e->ethaddr.b, 6);
    resolved = true;
    return true;
}

} // namespace

void dispatch(Trv &t, int in, unsigned char *f, int length) {
    if (length < ETH_HLEN) return;
    bool resolved = false;
    if (length >= ETH_HLEN + 20 && f[12] == 0x08 && f[13] == 0x00)
        st_prefetch(t.sessions, ip4_at(f + 26));
    mh_insert(t, t.mac, eth_at(f + 6), in);

    // VRRP advertisements belong to the VRRP instance alone.
    if (memcmp(f, VRRP_GROUP_MAC, 6) == 0) return;

    if (arp_handle_request(t, f, length, in)) return;

    Verdict v = own_ping(t, in, f, length);
    if (v == DONE) return;
    if (v == NEXT) {
        if (ipv4(f, length) && health_answer(t, f, length, in)) return;
        if (arp_handle_reply(t, f, length, in)) return;
        if (vrrp_backup(t)) return;
        if (ipv4(f, length) && vs_handle(t, f, length, resolved) == VsResult::DROP) return;
        // Static translation, link balancing and NAT come with the NAT
        // features; until then unclaimed frames go on to forwarding.
    }
    if (!ip_forward(t, f, length, resolved)) return;
    l2_forward(t, f, length, in, resolved);
}

} // namespace trv
