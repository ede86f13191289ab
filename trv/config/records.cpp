/*
 * Answers lookups over the configuration tables: which enabled network holds an address, where a
 * datagram for it goes next, which MAC a network sends with, the VRRP state tests and the method
 * words. network_of feeds route_next_hop, which next_hop_towards calls only when the address lies
 * in no enabled network.
 */
#include "trv/config/records.hpp"

#include "trv/config/config_state.hpp"

namespace trv {

bool in_network(const NETWORK &net, const IP4ADDR &a) {
    for (int i = 0; i < 4; ++i)
        if ((a.b[i] & net.mask.b[i]) != (net.addr.b[i] & net.mask.b[i])) return false;
    return true;
}

int network_of(const ConfigState &t, const IP4ADDR &a) {
    // Scans from 1 because entry 0 is unused; where enabled networks overlap, the lowest number
    // wins.
    for (int n = 1; n <= MAX_NETWORKS; ++n)
        if (t.cfg.networks[n].enabled && in_network(t.cfg.networks[n], a)) return n;
    return 0;
}

// The table is kept sorted longest mask first, so the first match is the
// longest. A route whose next hop is in no enabled network cannot be taken:
// its network was disabled since the route was entered.
IP4ADDR route_next_hop(const ConfigState &t, const IP4ADDR &a, int &net) {
    const CONFIG &c = t.cfg;
    for (int i = 0; i < c.nroutes; ++i) {
        const ROUTE &r = c.routes[i];
        bool match = true;
        for (int k = 0; k < 4 && match; ++k)
            match = (a.b[k] & r.mask.b[k]) == (r.addr.b[k] & r.mask.b[k]);
        if (!match) continue;
        // A matching route whose gateway lies in no enabled network is skipped, and the search
        // goes on to the next route.
        net = network_of(t, r.gateway);
        if (net != 0) return r.gateway;
    }
    net = 0;
    if (!c.gateway.active) return IP4ADDR{};
    // net stays 0 when the default gateway lies beyond every enabled network, yet its address is
    // still returned.
    net = network_of(t, c.gateway.ipaddr);
    return c.gateway.ipaddr;
}

IP4ADDR next_hop_towards(const ConfigState &t, const IP4ADDR &a, int &net) {
    net = network_of(t, a);
    return net != 0 ? a : route_next_hop(t, a, net);
}

bool network_attached(const ConfigState &t, int n, int slot) {
    return n >= 1 && n <= MAX_NETWORKS && slot >= 0 && slot < IF_SET_SIZE &&
           t.cfg.networks[n].interfaces[slot];
}

const ETHADDR *network_mac(const ConfigState &t, int n) {
    if (n < 1 || n > MAX_NETWORKS) return nullptr;
    const NETWORK &net = t.cfg.networks[n];
    if (!net.virt.is_zero()) return &net.virt_mac;
    if (!net.real.is_zero()) return &net.real_mac;
    return nullptr;
}

bool vrrp_configured(const ConfigState &t) {
    const VRRPSTATE &v = t.vrrp;
    return v.vrid != 0 && v.priority != 0 && v.network != 0;
}

bool vrrp_active(const ConfigState &t) {
    return vrrp_configured(t) && t.cfg.networks[t.vrrp.network].enabled;
}

bool vrrp_may_announce(const ConfigState &t) {
    return !vrrp_configured(t) || t.vrrp.state == VRRP_MASTER;
}

bool vrrp_backup(const ConfigState &t) {
    return vrrp_active(t) && t.vrrp.state == VRRP_BACKUP;
}

const char *method_word(int method) {
    static constexpr const char *WORDS[METHOD_COUNT] = {
        "rr", "hash", "random", "agent", "session", "bwin", "bwout", "bw", "rndagent", "maglev"};
    // Example: code 9 reads maglev, while 10 or -1 read rr.
    return method >= 0 && method < METHOD_COUNT ? WORDS[method] : WORDS[METHOD_RR];
}

} // namespace trv
