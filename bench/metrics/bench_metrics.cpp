// The metrics endpoint with full tables (512 servers, 1024 targets, every
// check configured): what the main thread pays to publish once a second,
// and what the endpoint's thread pays to render the exposition.
#include "fixture.hpp"
#include "trv/common/clock.hpp"
#include "trv/metrics/exposition.hpp"
#include "trv/metrics/metrics_types.hpp"
#include "trv/process/process.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

// Fills every server and target slot from 1 to its maximum as registered and enabled, with nonzero
// counters, and turns metrics on, so that refresh and render work over full tables.
void fill_tables(trv::Trv &t) {
    for (int n = 1; n <= trv::MAX_SERVERS; ++n) {
        trv::SERVER &s = t.cfg.servers[n];
        s.registered = s.enabled = 1;
        snprintf(s.name, sizeof s.name, "server-%d", n);
        s.ipaddr = trv::IP4ADDR{{198, 51, 100, 10}};
        s.port = static_cast<uint16_t>(10000 + n);
        // Counts differ per server: server 3 has 21 sessions and 3000 created.
        t.srun[n].sessions.set(static_cast<uint32_t>(n * 7));
        t.srun[n].created.set(static_cast<uint64_t>(n) * 1000);
    }
    for (int n = 1; n <= trv::MAX_TARGETS; ++n) {
        trv::TARGET &g = t.cfg.targets[n];
        g.registered = g.enabled = 1;
        snprintf(g.name, sizeof g.name, "web-%d", n);
        // The last octet stays in 1..250: target 250 gets 203.0.113.1.
        g.ipaddr = trv::IP4ADDR{{203, 0, 113, static_cast<uint8_t>(n % 250 + 1)}};
        g.port = static_cast<uint16_t>(20000 + n);
        // Two targets per server: targets 1 and 2 go to server 1, targets 3 and 4 to server 2.
        g.server = (n + 1) / 2;
        g.ping_interval = g.tcpopen_interval = g.agent_interval = 1;
        g.ping_timeout = g.tcpopen_timeout = g.agent_timeout = 3;
        t.trun[n].status = 1;
        // Target 2's psent is 2 << 20, that is 2097152.
        t.trun[n].psent.set(static_cast<uint64_t>(n) << 20);
    }
    t.metrics.conf.on = true;
}

void BM_PublishFullTables(benchmark::State &state) {
    trv::test::Daemon d;
    fill_tables(d.t());
    trv::uptime_seconds(d.t());
    for (auto _ : state) trv::metrics_refresh(d.t(), true);
}
BENCHMARK(BM_PublishFullTables)->Unit(benchmark::kMicrosecond);

void BM_RenderFullTables(benchmark::State &state) {
    trv::test::Daemon d;
    fill_tables(d.t());
    // Published once before timing; each iteration renders the same view into the same string, and
    // bytes reports the last rendering's size.
    trv::metrics_refresh(d.t(), true);
    auto view = d.t().metrics.view.read();
    std::string text;
    for (auto _ : state) trv::metrics_render(*view, text);
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_RenderFullTables)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
