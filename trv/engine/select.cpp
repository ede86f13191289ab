#include "trv/engine/select.hpp"

#include "trv/engine/engine_state.hpp"
#include "trv/engine/frame_view.hpp"
#include "trv/engine/targets.hpp"

#include <cstdlib>

namespace trv {

namespace {

enum Method { RR, HASH, RANDOM, AGENT, SESSION, BWIN, BWOUT, BW, RNDAGENT };

// The first usable target of `list` from position p on, wrapping once;
// `next` follows a choice. With `stop` a target that is not usable ends the
// search instead of letting the next one stand in.
int rotate(EngineState &t, const int32_t *list, int count, int32_t &next, int p, bool stop) {
    if (p < 0 || p >= count) p = 0;
    int i = p;
    do {
        int n = list[i];
        if (target_usable(t, n)) {
            next = i + 1 == count ? 0 : i + 1;
            return n;
        }
        if (stop) return 0;
        i = i + 1 == count ? 0 : i + 1;
    } while (i != p);
    return 0;
}

// With failover to backups, a usable target further on does not stand in
// for one that is down: the backups take over at once.
int round_robin(EngineState &t, const SERVER &s, SERVERRUN &run, int p) {
    return rotate(t, s.targets, s.ntargets, run.rr_next, p, s.failover == 1);
}

// The first flagged target at which the running sum of weights passes a
// random point below `sum`.
template <class Weight>
int weighted_pick(EngineState &t, const SERVER &s, int64_t sum, Weight weight) {
    if (sum <= 0) return 0;
    int64_t r = sum == 1 ? 0 : random() % sum;
    int64_t run = 0;
    for (int i = 0; i < s.ntargets; ++i) {
        const TARGETRUN &g = t.trun[s.targets[i]];
        if (!g.sel_mark) continue;
        run += weight(s.targets[i], g);
        if (run > r) return s.targets[i];
    }
    return 0;
}

int random_choice(EngineState &t, const SERVER &s) {
    int64_t sum = 0;
    for (int i = 0; i < s.ntargets; ++i) {
        int n = s.targets[i];
        TARGETRUN &g = t.trun[n];
        g.sel_mark = target_usable(t, n) ? 1 : 0;
        if (g.sel_mark) sum += t.cfg.targets[n].weight;
    }
    return weighted_pick(
        t, s, sum, [&](int n, const TARGETRUN &) { return int64_t{t.cfg.targets[n].weight}; });
}

// Lower agent values weigh more: each target's share of the summed load,
// turned around into a weight out of 10000.
int rndagent_choice(EngineState &t, const SERVER &s) {
    int64_t b = 0;
    for (int i = 0; i < s.ntargets; ++i) {
        int n = s.targets[i];
        TARGETRUN &g = t.trun[n];
        g.sel_mark = target_usable(t, n) ? 1 : 0;
        if (!g.sel_mark) continue;
        int64_t c = effective_load(t, n, static_cast<uint32_t>(g.agent_value));
        if (c == 0) c = 1;
        g.sel_agent = static_cast<int32_t>(c);
        b += c;
    }
    double total = b == 0 ? 1.0 : static_cast<double>(b);
    int64_t w_sum = 0;
    for (int i = 0; i < s.ntargets; ++i) {
        TARGETRUN &g = t.trun[s.targets[i]];
        if (!g.sel_mark) continue;
        auto w = static_cast<int32_t>((1.0 - g.sel_agent / total) * 10000.0);
        g.sel_weight = w == 0 ? 1 : w;
        w_sum += g.sel_weight;
    }
    return weighted_pick(t, s, w_sum,
                         [](int, const TARGETRUN &g) { return int64_t{g.sel_weight}; });
}

// The usable target with the smallest effective figure; the earliest wins a
// tie. Agent values compare unsigned (a negative offset makes them large),
// the other figures as numbers; only targets with an agent check count for
// the agent method.
template <class Figure>
int least(EngineState &t, const SERVER &s, bool agent, Figure figure) {
    int best = 0;
    int64_t best_v = 0;
    for (int i = 0; i < s.ntargets; ++i) {
        int n = s.targets[i];
        if (agent && t.cfg.targets[n].agent_interval <= 0) continue;
        if (!target_usable(t, n)) continue;
        int64_t v = effective_load(t, n, figure(n));
        bool better = agent ? static_cast<uint64_t>(v) < static_cast<uint64_t>(best_v) : v < best_v;
        if (best == 0 || better) {
            best = n;
            best_v = v;
        }
    }
    return best;
}

int method_choice(EngineState &t, const SERVER &s, SERVERRUN &run, const IP4ADDR &client) {
    if (run.rr_next == -1 || s.ntargets == 0) return 0;
    switch (s.method) {
    case HASH: {
        // The OR of the client's address bytes: a value 0 to 255.
        int h = client.b[0] | client.b[1] | client.b[2] | client.b[3];
        return round_robin(t, s, run, h % s.ntargets);
    }
    case RANDOM:
        return random_choice(t, s);
    case AGENT:
        return least(t, s, true,
                     [&](int n) { return int64_t{static_cast<uint32_t>(t.trun[n].agent_value)}; });
    case SESSION:
        return least(t, s, false, [&](int n) { return int64_t{t.trun[n].sessions.get()}; });
    case BWIN:
        return least(t, s, false, [&](int n) { return int64_t{target_bwin(t, n)}; });
    case BWOUT:
        return least(t, s, false, [&](int n) { return int64_t{target_bwout(t, n)}; });
    case BW:
        return least(t, s, false, [&](int n) { return int64_t{target_bw(t, n)}; });
    case RNDAGENT:
        return rndagent_choice(t, s);
    default:
        return round_robin(t, s, run, run.rr_next);
    }
}

// The failover setting does not apply to the backups themselves.
int backup_choice(EngineState &t, const SERVER &s, SERVERRUN &run) {
    if (run.backup_next == -1 || s.nbackups == 0) return 0;
    return rotate(t, s.backups, s.nbackups, run.backup_next, run.backup_next, false);
}

} // namespace

int select_target(EngineState &t, int server, const FrameView &frame) {
    const SERVER &s = t.cfg.servers[server];
    SERVERRUN &run = t.srun[server];
    if (t.hooks.plugin_pick) {
        int n = t.hooks.plugin_pick(t, server, frame.frame, static_cast<size_t>(frame.length));
        if (n < 0) return n;
        if (n >= 1) return target_usable(t, n) ? n : backup_choice(t, s, run);
    }
    if (int n = method_choice(t, s, run, frame.src); n > 0) return n;
    return backup_choice(t, s, run);
}

int select_random(EngineState &t, int server) {
    const SERVER &s = t.cfg.servers[server];
    if (t.srun[server].rr_next == -1 || s.ntargets == 0) return 0;
    return random_choice(t, s);
}

} // namespace trv
