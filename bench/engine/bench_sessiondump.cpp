// How long `sessiondump` of a million sessions keeps frames waiting: the
// whole writing, which is what the main loop would be held for if the rows
// were written in one go, and the longest stretch between two turns of the
// frames now that they are written in slices. A receive ring holds 16384
// frames, about 200 ms of a flood the balancer forwards at full rate.
#include "fixture.hpp"
#include "trv/engine/sessions.hpp"
#include "trv/process/trv.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

using clk = std::chrono::steady_clock;
clk::time_point last_turn;
double longest_gap_us;

void note_turn(trv::CommandState &) {
    auto now = clk::now();
    double gap = std::chrono::duration<double, std::micro>(now - last_turn).count();
    if (gap > longest_gap_us) longest_gap_us = gap;
    last_turn = now;
}

void BM_SessionDump1M(benchmark::State &state) {
    trv::test::Daemon d;
    trv::Trv &t = d.t();
    for (uint32_t i = 0; i < 1000000; ++i) {
        trv::IP4ADDR a;
        uint32_t x = i * 2654435761u;
        memcpy(a.b, &x, 4);
        trv::st_insert(t, t.sessions, a, 0, 1, 1, 0);
    }
    t.serve_frames = note_turn;
    char path[] = "/tmp/trv-sessiondump-XXXXXX";
    int fd = mkstemp(path);
    close(fd);
    double whole_ms = 0;
    for (auto _ : state) {
        longest_gap_us = 0;
        auto start = clk::now();
        last_turn = start;
        d.run(std::string("sessiondump ") + path);
        auto end = clk::now();
        note_turn(t);
        whole_ms = std::chrono::duration<double, std::milli>(end - start).count();
    }
    unlink(path);
    state.counters["whole_ms"] = whole_ms;
    state.counters["longest_stop_us"] = longest_gap_us;
}
BENCHMARK(BM_SessionDump1M)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
