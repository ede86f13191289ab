// The `maglev` table: how long a build takes for many targets, and the
// figures of its balance and stability (reported as counters, from one run
// each): the largest share of 100 equal targets over the mean, the shares of
// weights 1:2:3, the flows of other targets that move when one is down, and
// the flows that move when one target is added.
#include "trv/engine/maglev.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <map>
#include <memory>
#include <vector>

namespace {

using trv::MAGLEV_SLOTS;
using trv::MAGLEVMEMBER;

std::vector<MAGLEVMEMBER> members(size_t count, const std::vector<int> &weights = {}) {
    std::vector<MAGLEVMEMBER> m;
    for (size_t i = 0; i < count; ++i) {
        trv::IP4ADDR a{{10, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}};
        int w = weights.empty() ? 1 : weights[i];
        m.push_back({trv::maglev_key(a, htons(80)), w, static_cast<uint16_t>(i + 1)});
    }
    return m;
}

std::vector<uint16_t> build(const std::vector<MAGLEVMEMBER> &m) {
    std::vector<uint16_t> slots(MAGLEV_SLOTS);
    trv::maglev_build(0, m.data(), static_cast<int>(m.size()), slots.data());
    return slots;
}

constexpr int FLOWS = 1'000'000;
uint64_t flow(int i) {
    return (uint64_t{0x0a000000} + static_cast<uint64_t>(i) * 2654435761u % 0xffffff) << 16 |
           static_cast<uint64_t>(1024 + i % 60000);
}

void BM_MaglevBuild(benchmark::State &state) {
    auto m = members(static_cast<size_t>(state.range(0)));
    std::vector<uint16_t> slots(MAGLEV_SLOTS);
    for (auto _ : state) {
        trv::maglev_build(0, m.data(), static_cast<int>(m.size()), slots.data());
        benchmark::DoNotOptimize(slots.data());
    }
}
BENCHMARK(BM_MaglevBuild)->Arg(3)->Arg(32)->Arg(100)->Arg(1024)->Unit(benchmark::kMillisecond);

void BM_MaglevFigures(benchmark::State &state) {
    for (auto _ : state) {
        // 100 equal: the largest share over the mean
        std::map<int, int> n;
        for (uint16_t s : build(members(100))) ++n[s];
        int largest = 0;
        for (auto [t, c] : n) largest = std::max(largest, c);
        state.counters["equal100_max_over_mean"] = largest / (MAGLEV_SLOTS / 100.0);
        // 1:2:3
        std::map<int, int> w;
        for (uint16_t s : build(members(3, {1, 2, 3}))) ++w[s];
        for (int t = 1; t <= 3; ++t)
            state.counters["w123_share_" + std::to_string(t)] =
                100.0 * w[t] / static_cast<double>(MAGLEV_SLOTS);
        // one of 100 down: flows of the others that move
        auto m = members(100);
        auto table = std::make_unique<trv::MAGLEV>();
        table->count = 32;
        std::copy(m.begin(), m.begin() + 32, table->members);
        trv::maglev_build(0, m.data(), 100, table->slots);
        int moved = 0, of_down = 0;
        for (int i = 0; i < FLOWS; ++i) {
            auto a = trv::maglev_pick(*table, flow(i), false, [](int) { return true; });
            auto b = trv::maglev_pick(*table, flow(i), false, [](int t) { return t != 42; });
            if (a.target == 42)
                ++of_down;
            else if (a.target != b.target)
                ++moved;
        }
        state.counters["down_moved_others"] = moved;
        state.counters["down_flows_of_down"] = of_down;
        // one added to 100: the flows that move, in percent, and the bound
        auto before = build(members(100)), after = build(members(101));
        int changed = 0;
        for (int i = 0; i < FLOWS; ++i) {
            uint32_t s = trv::maglev_slot(0, flow(i), 0);
            if (before[s] != after[s]) ++changed;
        }
        state.counters["add_moved_pct"] = 100.0 * changed / FLOWS;
        state.counters["add_bound_pct"] = 100.0 / 101 + 1.0;
    }
}
BENCHMARK(BM_MaglevFigures)->Iterations(1)->Unit(benchmark::kMillisecond);

// One flow's first slot: the hash a new session pays.
void BM_MaglevSlot(benchmark::State &state) {
    uint64_t key = 0x0a000001ULL << 16;
    for (auto _ : state) {
        benchmark::DoNotOptimize(trv::maglev_slot(7, key, 0));
        ++key;
    }
}
BENCHMARK(BM_MaglevSlot);

} // namespace

BENCHMARK_MAIN();
