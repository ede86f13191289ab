// What a client frame to a virtual server costs in dispatch(): one of an
// established session (lookup, rewrite to the target, checksum update) and
// one that opens a session (target selection and session insert on top).
// See frame_cost.hpp for the figures.
#include "balancer.hpp"
#include "frame_cost.hpp"
#include "trv/engine/dispatch.hpp"
#include "trv/engine/frames.hpp"
#include "trv/engine/sessions.hpp"
#include "trv/process/trv.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

using trv::bench::Balancer;
using trv::bench::client_frame;
using trv::bench::HEADERS;
using trv::bench::report;
using trv::bench::thread_cpu_ns;
using trv::test::Bytes;

void BM_DispatchEstablishedSession(benchmark::State &state) {
    Balancer b;
    b.sends_to_dev_null();
    const Bytes original =
        client_frame("198.51.100.50", 40000, static_cast<size_t>(state.range(0)));
    Bytes f = original;
    // The first frame opens the session; it must have reached a target.
    trv::dispatch(b.d.t(), b.eth1, f.data(), static_cast<int>(f.size()));
    if (b.psent() != 1 ||
        b.d.out("show sessions 198.51.100.50").find("198.51.100.50") == std::string::npos) {
        state.SkipWithError("the frame did not take the virtual-server path");
        return;
    }
    if (f[30] != 203 || f[31] != 0 || f[32] != 113) {
        state.SkipWithError("the frame was not rewritten to a target");
        return;
    }
    double start = thread_cpu_ns();
    for (auto _ : state) {
        memcpy(f.data(), original.data(), HEADERS);
        trv::dispatch(b.d.t(), b.eth1, f.data(), static_cast<int>(f.size()));
        benchmark::DoNotOptimize(f.data());
    }
    double loop = thread_cpu_ns() - start;
    if (b.psent() != static_cast<uint64_t>(state.iterations()) + 1)
        state.SkipWithError("a frame missed the target");
    report(state, loop, f);
}
BENCHMARK(BM_DispatchEstablishedSession)->Arg(60)->Arg(1514);

// Sessions of other clients (random addresses outside 10.0.0.0/8) spread
// over the three targets, as a busy balancer holds them: the buckets a new
// client lands in are then resident but cold in the cache.
void prefill(Balancer &b, uint32_t n) {
    // A bijection on 32 bits gives distinct addresses; those in 10/8 are
    // left out, not moved, so that none comes twice.
    for (uint32_t i = 0, made = 0; made < n; ++i) {
        uint32_t x = i * 0x9e3779b1u;
        x ^= x >> 15;
        x *= 0x2c1b3c6du;
        x ^= x >> 12;
        trv::IP4ADDR a;
        memcpy(a.b, &x, 4);
        if (a.b[0] == 10) continue;
        trv::st_insert(b.d.t(), b.d.t().sessions, a, 0, 1, static_cast<int>(1 + made++ % 3), 0);
    }
}

// Every frame comes from a client never seen, so each one selects a target
// and inserts a session; the table grows by one session per iteration. The
// clients sit behind a router (10.0.0.0/8, not an attached network), so no
// ARP entry is learned for them, as for most clients of a public service.
// Arguments: frame length, sessions in the table before the first frame
// (from empty, the run also pays the first touch of the bucket pages), and
// the node's VRRP role: 0 none, 1 master without session sync, 2 master
// that copies every new session to its backup (one more frame sent each);
// optionally the method (0 rr, 9 maglev), the cost of which to compare.
void BM_DispatchNewSession(benchmark::State &state) {
    Balancer b;
    b.sends_to_dev_null();
    if (state.range(3) == 9) {
        for (const char *line : {"edit server 1", "server 1 method maglev", "commit server 1"})
            b.d.run(line);
        if (!b.d.t().srun[1].maglev) {
            state.SkipWithError("the server has no maglev table");
            return;
        }
    }
    if (state.range(2) != 0) {
        b.d.run(state.range(2) == 2 ? "set sessionsync 1" : "set sessionsync 0");
        for (const char *line : {"vrrp priority 255", "vrrp vrid 7", "vrrp network 1"})
            b.d.run(line);
        if (b.d.t().vrrp.state != trv::VRRP_MASTER) {
            state.SkipWithError("the node did not become VRRP master");
            return;
        }
    }
    const auto before = static_cast<uint32_t>(state.range(1));
    prefill(b, before);
    const Bytes original = client_frame("10.0.0.0", 40000, static_cast<size_t>(state.range(0)));
    Bytes f = original;
    // Client i of 10.0.0.0/8: the odd multiplier gives 2^24 distinct host
    // parts spread over the buckets. The checksums go stale; nothing on this
    // path verifies them.
    uint32_t i = 0;
    auto next_client = [&] {
        memcpy(f.data(), original.data(), HEADERS);
        uint32_t host = (i++ * 2654435761u) & 0xffffff;
        f[27] = static_cast<unsigned char>(host >> 16);
        f[28] = static_cast<unsigned char>(host >> 8);
        f[29] = static_cast<unsigned char>(host);
    };
    next_client();
    trv::dispatch(b.d.t(), b.eth1, f.data(), static_cast<int>(f.size()));
    if (b.psent() != 1 || b.d.out("show sessions 10.0.0.0").find("10.0.0.0") == std::string::npos) {
        state.SkipWithError("the frame did not take the virtual-server path");
        return;
    }
    double start = thread_cpu_ns();
    for (auto _ : state) {
        next_client();
        trv::dispatch(b.d.t(), b.eth1, f.data(), static_cast<int>(f.size()));
        benchmark::DoNotOptimize(f.data());
    }
    double loop = thread_cpu_ns() - start;
    if (b.psent() != static_cast<uint64_t>(state.iterations()) + 1 ||
        b.d.t().sessions.count != static_cast<int32_t>(before + state.iterations()) + 1)
        state.SkipWithError("a frame missed the target or made no session (more than 2^24?)");
    state.SetItemsProcessed(state.iterations());
    report(state, loop, f);
}
BENCHMARK(BM_DispatchNewSession)
    ->Args({60, 0, 0, 0})
    ->Args({1514, 0, 0, 0})
    ->Args({60, 1'000'000, 0, 0})
    ->Args({60, 0, 1, 0})
    ->Args({60, 0, 2, 0})
    ->Args({60, 0, 0, 9})
    ->Args({60, 1'000'000, 0, 9});

// The system call alone, for comparison with the frame figures.
void BM_WriteDevNull(benchmark::State &state) {
    int fd = open("/dev/null", O_WRONLY);
    Bytes f(static_cast<size_t>(state.range(0)), 0);
    for (auto _ : state) benchmark::DoNotOptimize(write(fd, f.data(), f.size()));
    close(fd);
}
BENCHMARK(BM_WriteDevNull)->Arg(60)->Arg(1514);

} // namespace

// `--frames=N` adds the 60-byte client frames of an empty table, each run
// exactly N times (frames/established, frames/new and frames/new-maglev, the
// last with the maglev method; pick one with --benchmark_filter). Under
// callgrind, collecting inside dispatch() only, two runs that differ in N
// differ by N frames' instructions and nothing else: the set-up and the
// checks around the loop cancel out.
int main(int argc, char **argv) {
    int64_t frames = 0;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--frames=", 9) == 0)
            frames = strtoll(argv[i] + 9, nullptr, 10);
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    if (frames > 0) {
        benchmark::RegisterBenchmark("frames/established", BM_DispatchEstablishedSession)
            ->Arg(60)
            ->Iterations(frames);
        benchmark::RegisterBenchmark("frames/new", BM_DispatchNewSession)
            ->Args({60, 0, 0, 0})
            ->Iterations(frames);
        benchmark::RegisterBenchmark("frames/new-maglev", BM_DispatchNewSession)
            ->Args({60, 0, 0, 9})
            ->Iterations(frames);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
