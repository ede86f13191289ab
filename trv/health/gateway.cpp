/*
 * Decides whether the gateway is up: it must be configured active, each check with a nonzero
 * interval must have succeeded within its timeout, and its address must have an ARP entry with a
 * nonzero MAC. Only a change of status is logged and runs a command.
 */
#include "trv/health/gateway.hpp"

#include "trv/common/clock.hpp"
#include "trv/common/eventlog.hpp"
#include "trv/engine/arphash.hpp"
#include "trv/engine/engine_state.hpp"
#include "trv/engine/targets.hpp"
#include "trv/health/health_state.hpp"
#include "trv/health/scripts.hpp"

namespace trv {

int gateway_evaluate(HealthState &t) {
    GATEWAY &gw = t.cfg.gateway;
    const GATEWAYHEALTH &h = t.gateway;
    unsigned now = uptime_seconds(t);
    int up = gw.active;
    // An interval of 0 turns a check off, so that check cannot take the gateway down.
    if (up && gw.ping_interval > 0 && !check_young(now, h.ping.last_ok, gw.ping_timeout)) up = 0;
    if (up && gw.arp_interval > 0 && !check_young(now, h.arp.last_ok, gw.arp_timeout)) up = 0;
    if (up) {
        const ARPENTRY *e = ah_lookup(t.arp, gw.ipaddr);
        static const ETHADDR zero;
        if (!e || e->ethaddr == zero) up = 0;
    }
    if (up == t.gateway_status) return up;
    t.gateway_status = up;
    log_state(t, 5, up ? "gateway operational" : "gateway down");
    const char *command = up ? gw.upalert : gw.alert;
    if (command[0]) script_run_detached(t, command);
    return up;
}

} // namespace trv
