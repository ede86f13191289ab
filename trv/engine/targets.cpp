/*
 * Keeps each target's runtime state in `t.trun`, indexed like the configured targets:
 * `target_set_status` stores the health verdict that `target_up` and `target_usable` read, and
 * `target_usable` adds the soft-disable, agent and session limits. `targets_sample` writes one
 * byte-counter sample per enabled target into a ten-slot ring, and `bw_rates` turns the growth
 * since the oldest slot into per-second rates.
 */
#include "trv/engine/targets.hpp"

#include "trv/common/clock.hpp"
#include "trv/engine/arphash.hpp"
#include "trv/engine/engine_state.hpp"
#include "trv/engine/workers.hpp"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace trv {

bool target_arp_up(EngineState &t, const ARPENTRY *e, unsigned now) {
    if (!e) return false;
    if (e->loc) return true;
    if (e->seen == 0) return false;
    uint32_t timeout = static_cast<uint32_t>(t.params.get(P_ARPTIMEOUT));
    // A timeout of 0 sets no age limit; the unsigned difference stays correct when `now` wraps.
    return timeout == 0 || now - e->seen < timeout;
}

namespace {
bool valid(int n) {
    return n >= 1 && n <= MAX_TARGETS;
}
} // namespace

void target_set_status(EngineState &t, int n, int up) {
    if (!valid(n)) return;
    // Only a real change marks `served` dirty, so storing the same verdict again costs nothing.
    if (t.trun[n].status != up) t.served.dirty = 1;
    t.trun[n].status = up;
}

bool target_usable(EngineState &t, int n) {
    if (!valid(n)) return false;
    const TARGET &g = t.cfg.targets[n];
    const TARGETRUN &r = t.trun[n];
    if (g.softdisabled) return false;
    if (g.maxagent != 0 && static_cast<uint32_t>(r.agent_value) > g.maxagent) return false;
    if (g.maxsessions != 0 && target_sessions_all(t, n) > g.maxsessions) return false;
    return target_up(t, n);
}

bool target_up(const EngineState &t, int n) {
    return valid(n) && t.trun[n].status == 1;
}

int64_t effective_load(const EngineState &t, int n, int64_t v) {
    if (v == 0 || !valid(n)) return 0;
    const TARGET &g = t.cfg.targets[n];
    int64_t s = static_cast<int64_t>(g.scale); // truncated toward zero
    int64_t w = s != 1 ? v * s : v;
    // A scale that truncates to 0 would erase a nonzero figure, so it counts as 1: with v=5 and
    // scale 0.5, s=0, w=1, result offset+1.
    if (w == 0) w = 1;
    return g.offset + w;
}

void bw_sample(EngineState &t, int n) {
    TARGETRUN &r = t.trun[n];
    BWSAMPLE &s = r.bw_ring[r.bw_pos];
    s.time = static_cast<int32_t>(uptime_peek(t));
    target_bytes_all(t, n, s.bsent, s.brcvd);
    r.bw_pos = (r.bw_pos + 1) % static_cast<int32_t>(std::size(r.bw_ring));
}

void targets_sample(EngineState &t) {
    // A disabled target's counters stand still, so its rates fall to 0 as
    // before; its ring simply spans a longer time when it comes back.
    for (int n = 1; n <= MAX_TARGETS; ++n)
        if (t.cfg.targets[n].enabled) bw_sample(t, n);
}

BWRATES bw_rates(EngineState &t, int n) {
    const TARGETRUN &tg = t.trun[n];
    unsigned now = uptime_peek(t);
    // `bw_pos` is the slot the next sample overwrites, so it is the oldest of the ten.
    const BWSAMPLE &s = tg.bw_ring[tg.bw_pos];
    uint32_t then = static_cast<uint32_t>(s.time);
    if (then == 0 || then == now) return {};
    uint64_t seconds = static_cast<uint32_t>(now - then);
    BWRATES r;
    uint64_t sent = 0, received = 0;
    target_bytes_all(t, n, sent, received);
    // For example, 5000 more bytes received over 10 seconds gives in=500.
    r.in = static_cast<uint32_t>((received - s.brcvd) / seconds);
    r.out = static_cast<uint32_t>((sent - s.bsent) / seconds);
    r.total = r.in + r.out;
    return r;
}

} // namespace trv
