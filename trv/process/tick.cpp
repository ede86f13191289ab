#include "trv/process/tick.hpp"

#include "trv/common/clock.hpp"
#include "trv/config/records.hpp"
#include "trv/engine/arp.hpp"
#include "trv/engine/arphash.hpp"
#include "trv/engine/interfaces.hpp"
#include "trv/engine/nat.hpp"
#include "trv/engine/registry.hpp"
#include "trv/engine/served.hpp"
#include "trv/engine/sessions.hpp"
#include "trv/engine/targets.hpp"
#include "trv/engine/workers.hpp"
#include "trv/health/gateway.hpp"
#include "trv/health/probes.hpp"
#include "trv/health/scripts.hpp"
#include "trv/health/verdict.hpp"
#include "trv/process/process.hpp"
#include "trv/process/trv.hpp"
#include "trv/vrrp/vrrp.hpp"

namespace trv {

void periodic_tick(Trv &t) {
    unsigned s = uptime_peek(t); // the second the main loop just saw
    // What the workers counted, for the bandwidth samples and the views.
    workers_fold(t);
    if_watch_links(t);
    ah_walk(t.arp, [&](ARPENTRY &e) {
        if (arp_unresolved_expired(t, e))
            ah_delete(t.arp, e.ipaddr);
        else
            arp_refresh_entry(t, e);
    });
    ir_walk(t.target_registry, [&](const IRENTRY &e) { probe_target(t, e.item); });
    targets_sample(t);

    for (int i = t.params.get(P_SESSIONSCAN); i > 0; --i) st_scan_step(t, t.sessions);
    for (int i = t.params.get(P_NATSCAN); i > 0; --i) {
        nat_scan_step(t, t.nat_tcp);
        nat_scan_step(t, t.nat_udp);
        nat_scan_step(t, t.nat_icmp);
    }
    if (vrrp_configured(t)) vrrp_tick(t);

    int remind = t.params.get(P_GRATARPREMIND);
    if (remind != 0 && vrrp_may_announce(t) && s % static_cast<unsigned>(remind * 60) == 0)
        arp_announce_all(t);

    if (t.cfg.gateway.active) probe_gateway(t);
    health_tick(t);

    if (s % 60 <= 1 || (s < 60 && s % 2 == 0)) gateway_evaluate(t);
    // Answers, script ends and commands judge a target at once; what only
    // the passing seconds change (a check's time-out, the ARP entry's age)
    // is judged here.
    for (int n = 1; n <= MAX_TARGETS; ++n) target_evaluate(t, n);
    snmp_refresh(t);
    served_publish(t);
    metrics_refresh(t, true);
}

} // namespace trv
