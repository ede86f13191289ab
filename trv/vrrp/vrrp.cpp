#include "trv/vrrp/vrrp.hpp"

#include "trv/common/trv.hpp"

namespace trv {

bool vrrp_configured(const Trv &t) {
    const VRRPSTATE &v = t.vrrp;
    return v.vrid != 0 && v.priority != 0 && v.network != 0;
}

bool vrrp_active(const Trv &t) {
    return vrrp_configured(t) && t.cfg.networks[t.vrrp.network].enabled;
}

bool vrrp_may_announce(const Trv &t) {
    return !vrrp_configured(t) || t.vrrp.state == VRRP_MASTER;
}

bool vrrp_backup(const Trv &t) {
    return vrrp_active(t) && t.vrrp.state == VRRP_BACKUP;
}

} // namespace trv

namespace trv {

// VRRP cannot be configured yet, so it never becomes active and there is no
// instance to start.
void vrrp_start(Trv &) {}

} // namespace trv

namespace trv {

// Without VRRP there is no peer to copy sessions to.
void vrrp_session_sync(Trv &, const IP4ADDR &, be16, int, int, int) {}

} // namespace trv
