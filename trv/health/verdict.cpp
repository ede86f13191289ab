#include "trv/health/verdict.hpp"

#include "trv/common/clock.hpp"
#include "trv/common/eventlog.hpp"
#include "trv/config/records.hpp"
#include "trv/engine/arphash.hpp"
#include "trv/engine/targets.hpp"
#include "trv/health/health_state.hpp"

#include <cstdio>

namespace trv {

namespace {
bool valid(int n) {
    return n >= 1 && n <= MAX_TARGETS;
}

bool script_configured(const TARGET &g) {
    return g.script[0] != '\0' && g.script_interval > 0;
}

bool script_up(const HealthState &h, int n, unsigned now) {
    return check_passed(now, h.checks[n].script.last_ok, h.cfg.targets[n].script_timeout);
}
} // namespace

const ARPENTRY *target_reach_entry(HealthState &h, const TARGET &g) {
    IP4ADDR a = g.ipaddr;
    if (g.ipip && g.network == 0) {
        int net = 0;
        a = route_next_hop(h, g.ipaddr, net);
    }
    return ah_lookup(h.arp, a);
}

bool target_is_up(HealthState &h, int n) {
    if (!valid(n)) return false;
    const TARGET &g = h.cfg.targets[n];
    const TARGETHEALTH &c = h.checks[n];
    unsigned now = uptime_seconds(h);
    if (!g.enabled) return false;
    if (!target_arp_up(h, target_reach_entry(h, g), now)) return false;
    auto up = [&](const CHECK &check, int32_t timeout) {
        return check_passed(now, check.last_ok, timeout);
    };
    if (g.ping_interval > 0 && !up(c.ping, g.ping_timeout)) return false;
    if (g.tcpopen_interval > 0 && !up(c.tcpopen, g.tcpopen_timeout)) return false;
    if (g.agent_interval > 0 && !up(c.agent, g.agent_timeout)) return false;
    if (script_configured(g) && !script_up(h, n, now)) return false;
    return true;
}

std::string target_status_text(HealthState &h, int n) {
    if (!valid(n)) return "";
    const TARGET &g = h.cfg.targets[n];
    if (!g.enabled) return "disabled";
    unsigned now = uptime_seconds(h);
    std::string s = target_arp_up(h, target_reach_entry(h, g), now) ? "arp:up" : "arp:down";
    // The texts use the age test alone: a success time of 0 is not special.
    auto age = [&](const char *name, int32_t lastok, int32_t timeout) {
        s += ",";
        s += name;
        s += check_young(now, lastok, timeout) ? ":up" : ":down";
    };
    const TARGETHEALTH &c = h.checks[n];
    if (g.ping_interval > 0) age("ping", c.ping.last_ok, g.ping_timeout);
    if (g.tcpopen_interval > 0) age("tcpopen", c.tcpopen.last_ok, g.tcpopen_timeout);
    if (g.agent_interval > 0) {
        if (check_young(now, c.agent.last_ok, g.agent_timeout))
            s += ",agent:" + std::to_string(h.trun[n].agent_value);
        else
            s += ",agent:down";
    }
    if (script_configured(g)) s += script_up(h, n, now) ? ",script:up" : ",script:down";
    return s;
}

int target_evaluate(HealthState &h, int n) {
    if (!valid(n)) return 0;
    TARGETHEALTH &g = h.checks[n];
    int up = target_is_up(h, n) ? 1 : 0;
    if (up == h.trun[n].status) return up;
    target_set_status(h, n, up);
    std::string text = target_status_text(h, n);
    if (up) {
        snprintf(g.upalert_status, sizeof g.upalert_status, "%s", text.c_str());
        g.upalert_pending = 1;
    } else {
        snprintf(g.alert_status, sizeof g.alert_status, "%s", text.c_str());
        g.alert_pending = 1;
    }
    // Every change is logged: operators alert on these lines. A frame can
    // set off an evaluation, but only an answer within the check's time-out
    // brings a target up, and only the seconds passing without one take it
    // down, so a target changes at most about twice a second whatever a
    // stranger sends.
    log_state(h, 5, up ? "target %d operational (%s)" : "target %d down (%s)", n, text.c_str());
    return up;
}

} // namespace trv
