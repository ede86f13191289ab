#include "trv/engine/targets.hpp"

#include "trv/common/clock.hpp"
#include "trv/common/eventlog.hpp"
#include "trv/engine/arphash.hpp"
#include "trv/engine/engine_state.hpp"

#include <cstdio>
#include <cstring>

namespace trv {

bool target_arp_up(EngineState &t, const ARPENTRY *e, unsigned now) {
    if (!e) return false;
    if (e->loc) return true;
    if (e->seen == 0) return false;
    uint32_t timeout = static_cast<uint32_t>(t.params.get(P_ARPTIMEOUT));
    return timeout == 0 || now - e->seen < timeout;
}

namespace {
bool valid(int n) {
    return n >= 1 && n <= MAX_TARGETS;
}

bool script_configured(const TARGET &g) {
    return g.script[0] != '\0' && g.script_interval > 0;
}

bool script_up(TARGET &g, unsigned now) {
    std::lock_guard<std::mutex> lock(g.target_lock);
    return g.script_lastok != 0 && check_young(now, g.script_lastok, g.script_timeout);
}
} // namespace

bool target_is_up(EngineState &t, int n) {
    if (!valid(n)) return false;
    TARGET &g = t.cfg.targets[n];
    unsigned now = uptime_seconds(t);
    if (!g.enabled) return false;
    if (!target_arp_up(t, ah_lookup(t.arp, g.ipaddr), now)) return false;
    if (g.ping_interval > 0 &&
        (g.ping_lastok == 0 || !check_young(now, g.ping_lastok, g.ping_timeout)))
        return false;
    if (g.tcpopen_interval > 0 &&
        (g.tcpopen_lastok == 0 || !check_young(now, g.tcpopen_lastok, g.tcpopen_timeout)))
        return false;
    if (g.agent_interval > 0 &&
        (g.agent_lastok == 0 || !check_young(now, g.agent_lastok, g.agent_timeout)))
        return false;
    if (script_configured(g) && !script_up(g, now)) return false;
    return true;
}

std::string target_status_text(EngineState &t, int n) {
    if (!valid(n)) return "";
    TARGET &g = t.cfg.targets[n];
    if (!g.enabled) return "disabled";
    unsigned now = uptime_seconds(t);
    std::string s = target_arp_up(t, ah_lookup(t.arp, g.ipaddr), now) ? "arp:up" : "arp:down";
    // The texts use the age test alone: a success time of 0 is not special.
    auto age = [&](const char *name, int32_t lastok, int32_t timeout) {
        s += ",";
        s += name;
        s += check_young(now, lastok, timeout) ? ":up" : ":down";
    };
    if (g.ping_interval > 0) age("ping", g.ping_lastok, g.ping_timeout);
    if (g.tcpopen_interval > 0) age("tcpopen", g.tcpopen_lastok, g.tcpopen_timeout);
    if (g.agent_interval > 0) {
        if (check_young(now, g.agent_lastok, g.agent_timeout))
            s += ",agent:" + std::to_string(t.trun[n].agent_value);
        else
            s += ",agent:down";
    }
    if (script_configured(g)) s += script_up(g, now) ? ",script:up" : ",script:down";
    return s;
}

int target_evaluate(EngineState &t, int n) {
    if (!valid(n)) return 0;
    TARGET &g = t.cfg.targets[n];
    int up = target_is_up(t, n) ? 1 : 0;
    if (up == t.trun[n].status) return up;
    t.trun[n].status = up;
    std::string text = target_status_text(t, n);
    {
        std::lock_guard<std::mutex> lock(g.target_lock);
        if (up) {
            snprintf(g.upalert_status, sizeof g.upalert_status, "%s", text.c_str());
            g.upalert_pending = 1;
        } else {
            snprintf(g.alert_status, sizeof g.alert_status, "%s", text.c_str());
            g.alert_pending = 1;
        }
    }
    // Every change is logged: operators alert on these lines. A frame can
    // set off an evaluation, but only an answer within the check's time-out
    // brings a target up, and only the seconds passing without one take it
    // down, so a target changes at most about twice a second whatever a
    // stranger sends.
    log_state(t, 5, up ? "target %d operational (%s)" : "target %d down (%s)", n, text.c_str());
    return up;
}

bool target_usable(EngineState &t, int n) {
    if (!valid(n)) return false;
    const TARGET &g = t.cfg.targets[n];
    const TARGETRUN &r = t.trun[n];
    if (g.softdisabled) return false;
    if (g.maxagent != 0 && static_cast<uint32_t>(r.agent_value) > g.maxagent) return false;
    if (g.maxsessions != 0 && r.sessions.get() > g.maxsessions) return false;
    return target_evaluate(t, n) == 1;
}

int64_t effective_load(const EngineState &t, int n, int64_t v) {
    if (v == 0 || !valid(n)) return 0;
    const TARGET &g = t.cfg.targets[n];
    int64_t s = static_cast<int64_t>(g.scale); // truncated toward zero
    int64_t w = s != 1 ? v * s : v;
    if (w == 0) w = 1;
    return g.offset + w;
}

BWRATES bw_rates(EngineState &t, int n) {
    const TARGETRUN &tg = t.trun[n];
    unsigned now = uptime_peek(t);
    const BWSAMPLE &s = tg.bw_ring[tg.bw_pos];
    uint32_t then = static_cast<uint32_t>(s.time);
    if (then == 0 || then == now) return {};
    uint64_t seconds = static_cast<uint32_t>(now - then);
    BWRATES r;
    r.in = static_cast<uint32_t>((tg.brcvd.get() - s.brcvd) / seconds);
    r.out = static_cast<uint32_t>((tg.bsent.get() - s.bsent) / seconds);
    r.total = r.in + r.out;
    return r;
}

} // namespace trv
