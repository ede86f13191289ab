/*
 * Builds the snapshot the metrics endpoint serves. fill copies the daemon's counters, registered
 * servers and targets, their check states, gateway, NAT, VRRP and log figures into a METRICSVIEW.
 * metrics_refresh decides when to fill it, writes it as the view's draft, publishes it, and
 * records the configuration it published so later calls can tell whether the listener moved.
 */
#include "trv/common/clock.hpp"
#include "trv/common/eventlog.hpp"
#include "trv/config/records.hpp"
#include "trv/engine/arphash.hpp"
#include "trv/engine/targets.hpp"
#include "trv/engine/workers.hpp"
#include "trv/health/verdict.hpp"
#include "trv/metrics/metrics.hpp"
#include "trv/metrics/metrics_types.hpp"
#include "trv/process/process.hpp"
#include "trv/process/trv.hpp"
#include "trv/vrrp/vrrp.hpp"

#include <arpa/inet.h>
#include <cstdio>
#include <mutex>

namespace trv {

namespace {

// MCHECK_NONE when the check is not configured, otherwise up or down as check_passed judges now
// against the last success and the timeout.
int8_t check_state(bool configured, unsigned now, int32_t last_ok, int32_t timeout) {
    if (!configured) return MCHECK_NONE;
    return check_passed(now, last_ok, timeout) ? MCHECK_UP : MCHECK_DOWN;
}

void fill(Trv &t, METRICSVIEW &v) {
    unsigned now = uptime_seconds(t);
    v.conf = t.metrics.conf;
    v.release_major = t.set.release_major;
    v.release_minor = t.set.release_minor;
    snprintf(v.created, sizeof v.created, "%s", t.set.creation_date);
    v.uptime = now;
    v.workers = static_cast<uint32_t>(t.params.get(P_WORKERS));

    // The arrays are packed: nifs, nservers and ntargets count filled entries, and each server and
    // target keeps its configured number, since unregistered numbers are skipped.
    v.nifs = 0;
    // Only slots below both MAX_SLOTS and METRICS_SLOTS are scanned, and only network slots are
    // listed; control channels are left out.
    for (int i = 0; i < MAX_SLOTS && i < METRICS_SLOTS; ++i) {
        const INTERFACE &f = t.ifs.slots[i];
        if (f.kind != IF_NETWORK) continue;
        MXIF &m = v.ifs[v.nifs++];
        snprintf(m.name, sizeof m.name, "%s", f.name);
        IFSUMS sum = if_sums(t, i);
        m.frames_in = sum.frames_in;
        m.bytes_in = sum.bytes_in;
        m.frames_out = sum.frames_out;
        m.bytes_out = sum.bytes_out;
        m.dump_lost = f.dump_lost;
    }
    for (int r = 0; r < DROP_REASONS; ++r) v.drops[r] = drops_sum(t, r);
    v.sessions = static_cast<uint32_t>(sessions_sum(t));
    v.session_max = static_cast<uint32_t>(t.params.get(P_SESSIONMAX));

    v.nservers = 0;
    // Servers and targets are numbered from 1, up to and including the maximum.
    for (int n = 1; n <= MAX_SERVERS; ++n) {
        const SERVER &s = t.cfg.servers[n];
        if (!s.registered) continue;
        MXSERVER &m = v.servers[v.nservers++];
        m.number = n;
        snprintf(m.name, sizeof m.name, "%s", s.name);
        m.addr = s.ipaddr;
        // Ports are stored in network byte order; the view holds them in host order.
        m.port = ntohs(s.port);
        m.network = s.network;
        m.enabled = s.enabled ? 1 : 0;
        m.sessions = server_sessions_sum(t, n);
        m.created = server_created_sum(t, n);
    }

    v.ntargets = 0;
    for (int n = 1; n <= MAX_TARGETS; ++n) {
        const TARGET &g = t.cfg.targets[n];
        if (!g.registered) continue;
        const TARGETRUN &r = t.trun[n];
        const TARGETHEALTH &c = t.checks[n];
        MXTARGET &m = v.targets[v.ntargets++];
        m.number = n;
        m.server = g.server;
        m.network = g.network;
        snprintf(m.name, sizeof m.name, "%s", g.name);
        m.addr = g.ipaddr;
        m.port = ntohs(g.port);
        m.enabled = g.enabled ? 1 : 0;
        // Up only when the target is enabled and its run status is set: a disabled target with a
        // status still set shows down.
        m.up = g.enabled && r.status ? 1 : 0;
        m.weight = g.weight;
        m.agent_configured = g.agent_interval > 0 ? 1 : 0;
        m.agent = r.agent_value;
        // Checks run only while the target is enabled: a disabled one
        // shows none. The ARP check is the verdict's own: for a target
        // beyond a router, the router's entry.
        bool on = g.enabled != 0;
        m.checks[MC_ARP] =
            on ? (target_arp_up(t, target_reach_entry(t, g), now) ? MCHECK_UP : MCHECK_DOWN)
               : MCHECK_NONE;
        m.checks[MC_PING] =
            check_state(on && g.ping_interval > 0, now, c.ping.last_ok, g.ping_timeout);
        m.checks[MC_TCPOPEN] =
            check_state(on && g.tcpopen_interval > 0, now, c.tcpopen.last_ok, g.tcpopen_timeout);
        m.checks[MC_AGENT] =
            check_state(on && g.agent_interval > 0, now, c.agent.last_ok, g.agent_timeout);
        // The script check counts as configured only with a non-empty script name and a positive
        // interval.
        m.checks[MC_SCRIPT] = check_state(on && g.script[0] && g.script_interval > 0, now,
                                          c.script.last_ok, g.script_timeout);
        TARGETSUMS sum = target_sums(t, n);
        m.sessions = sum.sessions;
        m.created = sum.created;
        m.frames_to = sum.psent;
        m.bytes_to = sum.bsent;
        m.frames_from = sum.prcvd;
        m.bytes_from = sum.brcvd;
    }

    const GATEWAY &gw = t.cfg.gateway;
    v.gateway_configured = gw.active ? 1 : 0;
    v.gateway_up = t.gateway_status ? 1 : 0;
    // Only the ARP and ping checks apply to the gateway; every other entry stays MCHECK_NONE.
    for (int8_t &c : v.gateway_checks) c = MCHECK_NONE;
    v.gateway_checks[MC_ARP] =
        check_state(gw.arp_interval > 0, now, t.gateway.arp.last_ok, gw.arp_timeout);
    v.gateway_checks[MC_PING] =
        check_state(gw.ping_interval > 0, now, t.gateway.ping.last_ok, gw.ping_timeout);

    // Index 0 is TCP, 1 UDP and 2 ICMP in both nat_count and nat_refused.
    const NATTABLE *nat[3] = {&t.nat_tcp, &t.nat_udp, &t.nat_icmp};
    for (int p = 0; p < 3; ++p) {
        v.nat_count[p] = nat[p]->count.get();
        v.nat_refused[p] = nat[p]->exhausted;
    }

    v.vrrp_configured = vrrp_configured(t) ? 1 : 0;
    v.vrrp_state = t.vrrp.state;
    v.vrrp_priority = t.vrrp.priority;
    v.vrrp_effective_priority = v.vrrp_configured ? vrrp_effective_priority(t) : 0;
    v.vrrp_transitions = t.vrrp.transitions;
    {
        // The dropped count is read under the log queue's own mutex, which guards it.
        std::lock_guard<std::mutex> g(t.log.queue.lock);
        v.log_dropped = t.log.queue.dropped;
    }
}

} // namespace

void metrics_refresh(Trv &t, bool tick) {
    METRICSSTATE &m = t.metrics;
    // Counters move every second, so the tick publishes; a command publishes
    // only when it moved the listener, which should follow at once. Nothing
    // is published while the endpoint is off and was off when last published.
    bool moved = !(m.conf == m.published);
    // Worked cases: a tick with the endpoint on publishes; a tick with it off and unchanged
    // returns; a command publishes only if conf differs from the last published one, so turning
    // the endpoint off publishes once more.
    if (!moved && (!tick || !m.conf.on)) return;
    fill(t, m.view.draft());
    m.view.publish();
    // Recorded so the next command that changes nothing returns early.
    m.published = m.conf;
}

} // namespace trv
