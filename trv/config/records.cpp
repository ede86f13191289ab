#include "trv/config/records.hpp"

#include "trv/common/trv.hpp"

namespace trv {

bool in_network(const NETWORK &net, const IP4ADDR &a) {
    for (int i = 0; i < 4; ++i)
        if ((a.b[i] & net.mask.b[i]) != (net.addr.b[i] & net.mask.b[i])) return false;
    return true;
}

int network_of(const Trv &t, const IP4ADDR &a) {
    for (int n = 1; n <= MAX_NETWORKS; ++n)
        if (t.cfg.networks[n].enabled && in_network(t.cfg.networks[n], a)) return n;
    return 0;
}

bool network_attached(const Trv &t, int n, int slot) {
    return n >= 1 && n <= MAX_NETWORKS && slot >= 0 && slot < IF_SET_SIZE &&
           t.cfg.networks[n].interfaces[slot];
}

const ETHADDR *network_mac(const Trv &t, int n) {
    if (n < 1 || n > MAX_NETWORKS) return nullptr;
    const NETWORK &net = t.cfg.networks[n];
    if (!net.virt.is_zero()) return &net.virt_mac;
    if (!net.real.is_zero()) return &net.real_mac;
    return nullptr;
}

} // namespace trv
