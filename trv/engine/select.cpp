#include "trv/engine/select.hpp"
#include "trv/engine/workers.hpp"

#include "trv/common/flow_hash.hpp"
#include "trv/engine/engine_state.hpp"
#include "trv/engine/frame_view.hpp"
#include "trv/engine/targets.hpp"

#include <cstdlib>

namespace trv {

namespace {

constexpr uint64_t BACKUP_ROUND = 0x30000; // apart from the table's draws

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
int round_robin(EngineState &t, const SERVER &s, SELECTION &w, int p) {
    return rotate(t, s.targets, s.ntargets, w.rr_next, p, s.failover == 1);
}

// The first marked target at which the running sum of weights passes a
// random point below the sum; without `draw` the point is left open.
int weighted_pick(const SERVER &s, SELECTION &w, bool draw) {
    w.weighed = true;
    if (w.weight_sum <= 0) return 0;
    if (!draw) {
        w.undrawn = true;
        return 0;
    }
    int64_t r = w.weight_sum == 1 ? 0 : random() % w.weight_sum;
    int64_t run = 0;
    for (int i = 0; i < s.ntargets; ++i) {
        if (!w.mark[i]) continue;
        run += w.weight[i];
        if (run > r) return s.targets[i];
    }
    return 0;
}

int random_choice(EngineState &t, const SERVER &s, SELECTION &w, bool draw) {
    for (int i = 0; i < s.ntargets; ++i) {
        int n = s.targets[i];
        w.mark[i] = target_usable(t, n) ? 1 : 0;
        w.weight[i] = t.cfg.targets[n].weight;
        if (w.mark[i]) w.weight_sum += w.weight[i];
    }
    return weighted_pick(s, w, draw);
}

// Lower agent values weigh more: each target's share of the summed load,
// turned around into a weight out of 10000.
int rndagent_choice(EngineState &t, const SERVER &s, SELECTION &w, bool draw) {
    int64_t b = 0;
    for (int i = 0; i < s.ntargets; ++i) {
        int n = s.targets[i];
        w.mark[i] = target_usable(t, n) ? 1 : 0;
        if (!w.mark[i]) continue;
        int64_t c = effective_load(t, n, static_cast<uint32_t>(t.trun[n].agent_value));
        if (c == 0) c = 1;
        w.agent[i] = static_cast<int32_t>(c);
        b += c;
    }
    double total = b == 0 ? 1.0 : static_cast<double>(b);
    for (int i = 0; i < s.ntargets; ++i) {
        if (!w.mark[i]) continue;
        auto v = static_cast<int32_t>((1.0 - w.agent[i] / total) * 10000.0);
        w.weight[i] = v == 0 ? 1 : v;
        w.weight_sum += w.weight[i];
    }
    return weighted_pick(s, w, draw);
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

// The table's choice for the flow. With failover to backups, a target that
// is down hands its flows to the backups instead of a second choice.
int maglev_choice(EngineState &t, const SERVER &s, const SERVERRUN &run, uint64_t key,
                  SELECTION &w) {
    if (!run.maglev) return 0;
    w.maglev =
        maglev_pick(*run.maglev, key, s.failover == 1, [&](int n) { return target_usable(t, n); });
    return w.maglev.target;
}

int method_choice(EngineState &t, const SERVER &s, const SERVERRUN &run, const IP4ADDR &client,
                  be16 cport, bool draw, SELECTION &w) {
    if (run.rr_next == -1 || s.ntargets == 0) return 0;
    switch (s.method) {
    case METHOD_HASH: {
        // The OR of the client's address bytes: a value 0 to 255.
        int h = client.b[0] | client.b[1] | client.b[2] | client.b[3];
        return round_robin(t, s, w, h % s.ntargets);
    }
    case METHOD_RANDOM:
        return random_choice(t, s, w, draw);
    case METHOD_AGENT:
        return least(t, s, true,
                     [&](int n) { return int64_t{static_cast<uint32_t>(t.trun[n].agent_value)}; });
    case METHOD_SESSION:
        return least(t, s, false, [&](int n) { return int64_t{target_sessions_all(t, n)}; });
    case METHOD_BWIN:
        return least(t, s, false, [&](int n) { return int64_t{target_bwin(t, n)}; });
    case METHOD_BWOUT:
        return least(t, s, false, [&](int n) { return int64_t{target_bwout(t, n)}; });
    case METHOD_BW:
        return least(t, s, false, [&](int n) { return int64_t{target_bw(t, n)}; });
    case METHOD_RNDAGENT:
        return rndagent_choice(t, s, w, draw);
    case METHOD_MAGLEV:
        return maglev_choice(t, s, run, select_flow_key(s, client, cport), w);
    default:
        return round_robin(t, s, w, run.rr_next);
    }
}

// The failover setting does not apply to the backups themselves. Behind
// `maglev` the backups are tried from a point of the flow's rather than in
// turn, so that every node sends a flow to the same backup too.
int backup_choice(EngineState &t, const SERVER &s, const IP4ADDR &client, be16 cport,
                  SELECTION &w) {
    if (w.backup_next == -1 || s.nbackups == 0) return 0;
    if (s.method == METHOD_MAGLEV) {
        int32_t unmoved = w.backup_next;
        uint64_t h = flow_hash(maglev_seed(t), select_flow_key(s, client, cport), BACKUP_ROUND);
        int p = static_cast<int>(hash_below(h, static_cast<uint32_t>(s.nbackups)));
        int n = rotate(t, s.backups, s.nbackups, w.backup_next, p, false);
        w.backup_next = unmoved;
        return n;
    }
    return rotate(t, s.backups, s.nbackups, w.backup_next, w.backup_next, false);
}

} // namespace

uint64_t select_flow_key(const SERVER &s, const IP4ADDR &client, be16 cport) {
    return maglev_key(client, s.portrel ? cport : be16{0});
}

void select_work(EngineState &t, int server, const IP4ADDR &client, be16 cport, int plugin,
                 bool draw, SELECTION &w) {
    const SERVER &s = t.cfg.servers[server];
    const SERVERRUN &run = t.srun[server];
    w.rr_next = run.rr_next;
    w.backup_next = run.backup_next;
    auto settle = [&](int n, SelectBy by) {
        w.target = n;
        w.by = n > 0 ? by : SELECT_NONE;
    };
    if (plugin < 0) {
        w.target = plugin;
        w.by = SELECT_PLUGIN;
        return;
    }
    if (plugin >= 1) {
        if (target_usable(t, plugin))
            settle(plugin, SELECT_PLUGIN);
        else
            settle(backup_choice(t, s, client, cport, w), SELECT_BACKUP);
        return;
    }
    if (int n = method_choice(t, s, run, client, cport, draw, w); n > 0 || w.undrawn) {
        w.target = n;
        w.by = SELECT_METHOD;
        return;
    }
    settle(backup_choice(t, s, client, cport, w), SELECT_BACKUP);
}

int select_target(EngineState &t, int server, const FrameView &frame) {
    int plugin = 0;
    if (t.hooks.plugin_pick) {
        plugin = t.hooks.plugin_pick(t, server, frame.frame, static_cast<size_t>(frame.length));
        if (plugin < 0) return plugin;
    }
    SELECTION w;
    select_work(t, server, frame.src, frame.sport, plugin, true, w);
    const SERVER &s = t.cfg.servers[server];
    SERVERRUN &run = t.srun[server];
    run.rr_next = w.rr_next;
    run.backup_next = w.backup_next;
    // The weighted methods leave their work for the diagnostics.
    if (w.weighed) {
        for (int i = 0; i < s.ntargets; ++i) {
            TARGETRUN &g = t.trun[s.targets[i]];
            g.sel_mark = w.mark[i];
            if (s.method == METHOD_RNDAGENT && w.mark[i]) {
                g.sel_agent = w.agent[i];
                g.sel_weight = w.weight[i];
            }
        }
    }
    return w.target;
}

int select_random(EngineState &t, int server) {
    const SERVER &s = t.cfg.servers[server];
    if (t.srun[server].rr_next == -1 || s.ntargets == 0) return 0;
    SELECTION w;
    int n = random_choice(t, s, w, true);
    for (int i = 0; i < s.ntargets; ++i) t.trun[s.targets[i]].sel_mark = w.mark[i];
    return n;
}

} // namespace trv
