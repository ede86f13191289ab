// What dynamic NAT costs in dispatch(): an inside host's frame of a known
// translation (lookup, rewrite to the NAT address and outside port), the
// outside host's answer (lookup by outside port, rewrite back), and a frame
// that needs a new translation (port search and insert on top).
// See frame_cost.hpp for the figures.
//
// A table holds at most one translation per outside port, 45536 of them
// (20000 to 65535), so "full" here means 45000 live entries, not millions.
#include "fixture.hpp"
#include "frame_cost.hpp"
#include "framebuilder.hpp"
#include "trv/common/clock.hpp"
#include "trv/engine/arphash.hpp"
#include "trv/engine/dispatch.hpp"
#include "trv/engine/machash.hpp"
#include "trv/engine/nat.hpp"
#include "trv/process/trv.hpp"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

using trv::bench::memory_ring_sent;
using trv::bench::memory_tx_ring;
using trv::bench::thread_cpu_ns;
using trv::test::Bytes;
using trv::test::FrameBuilder;
using trv::test::ip4;
using trv::test::mac;

constexpr const char *INSIDE_HOST = "02:00:00:00:0a:32";        // 10.0.0.50 on eth1
constexpr const char *OUTSIDE_HOST = "02:00:00:00:cb:32";       // 203.0.113.50 on eth2
constexpr const char *INSIDE_GATEWAY_MAC = "06:00:0a:00:00:01"; // own MAC of 10.0.0.1
constexpr const char *NAT_MAC = "06:00:cb:00:71:01";            // own MAC of 203.0.113.1
constexpr size_t HEADERS = 14 + 20 + 20;

// Inside network 10.0.0.0/24 on eth1, outside network 203.0.113.0/24 on
// eth2 (its virtual address is the NAT address), both hosts resolved.
struct Nat {
    Nat() {
        eth1 = d.fake_interface("eth1");
        eth2 = d.fake_interface("eth2");
        d.platform.clock += 1;
        trv::uptime_seconds(d.t());
        for (const char *line :
             {"network 1 addr 10.0.0.0", "network 1 mask 255.255.255.0", "network 1 real 10.0.0.2",
              "network 1 virt 10.0.0.1", "network 1 nat inside", "network 1 interface eth1",
              "network 2 addr 203.0.113.0", "network 2 mask 255.255.255.0",
              "network 2 real 203.0.113.2", "network 2 virt 203.0.113.1", "network 2 nat outside",
              "network 2 interface eth2", "commit networks 1,2"})
            d.run(line);
        trv::ah_insert(d.t(), d.t().arp, ip4("10.0.0.50"), mac(INSIDE_HOST));
        trv::ah_insert(d.t(), d.t().arp, ip4("203.0.113.50"), mac(OUTSIDE_HOST));
        trv::mh_insert(d.t(), d.t().mac, mac(INSIDE_HOST), eth1);
        trv::mh_insert(d.t(), d.t().mac, mac(OUTSIDE_HOST), eth2);
        ok = memory_tx_ring(d.t().ifs.slots[eth1]) && memory_tx_ring(d.t().ifs.slots[eth2]);
    }
    // Translations of other inside hosts (10.0.1.0/24, ports from 1024),
    // taking the outside ports from 20000 on.
    void prefill(int n) {
        for (int i = 0; i < n; ++i) {
            trv::IP4ADDR a = ip4("10.0.1.0");
            a.b[3] = static_cast<uint8_t>(i & 0xff);
            trv::nat_create(d.t(), d.t().nat_tcp, a, htons(static_cast<uint16_t>(1024 + (i >> 8))));
        }
    }
    uint64_t dropped() {
        uint64_t sum = 0;
        for (uint64_t c : d.t().drops.count) sum += c;
        return sum;
    }
    void in(int slot, Bytes &f) {
        trv::dispatch(d.t(), slot, f.data(), static_cast<int>(f.size()));
    }
    uint64_t sent() {
        return memory_ring_sent(d.t().ifs.slots[eth1]) + memory_ring_sent(d.t().ifs.slots[eth2]);
    }
    trv::test::Daemon d;
    int eth1 = -1, eth2 = -1;
    bool ok = false;
};

Bytes outbound(uint16_t sport, size_t length) {
    return FrameBuilder()
        .eth(INSIDE_GATEWAY_MAC, INSIDE_HOST)
        .ip("10.0.0.50", "203.0.113.50")
        .tcp(sport, 80, 1000, 2000, 0x10)
        .payload(length > HEADERS ? static_cast<int>(length - HEADERS) : 0)
        .pad_to(length)
        .build();
}

Bytes inbound(uint16_t dport, size_t length) {
    return FrameBuilder()
        .eth(NAT_MAC, OUTSIDE_HOST)
        .ip("203.0.113.50", "203.0.113.1")
        .tcp(80, dport, 2000, 1000, 0x10)
        .payload(length > HEADERS ? static_cast<int>(length - HEADERS) : 0)
        .pad_to(length)
        .build();
}

// Every frame of the loop must have been sent, none dropped.
bool all_sent(benchmark::State &state, Nat &n, uint64_t sent_before, uint64_t drops_before) {
    if (n.dropped() == drops_before &&
        n.sent() == sent_before + static_cast<uint64_t>(state.iterations()))
        return true;
    state.SkipWithError("frames were dropped or not sent");
    return false;
}

void report(benchmark::State &state, double loop_ns) {
    state.counters["frame_ns"] = loop_ns / static_cast<double>(state.iterations());
}

// Times dispatch() of `original` (headers restored before each frame) on
// `slot`.
void run(benchmark::State &state, Nat &n, int slot, const Bytes &original) {
    Bytes f = original;
    uint64_t drops = n.dropped(), sent = n.sent();
    unsigned i = 0;
    double start = thread_cpu_ns();
    for (auto _ : state) {
        memcpy(f.data(), original.data(), HEADERS);
        n.in(slot, f);
        benchmark::DoNotOptimize(f.data());
        if (++i % 32 == 0) n.sent();
    }
    double loop = thread_cpu_ns() - start;
    if (all_sent(state, n, sent, drops)) report(state, loop);
}

// Arguments: frame length, translations of other hosts in the table.
void BM_NatOutboundKnown(benchmark::State &state) {
    Nat n;
    if (!n.ok) return state.SkipWithError("no memory for the rings");
    n.prefill(static_cast<int>(state.range(1)));
    Bytes f = outbound(40000, static_cast<size_t>(state.range(0)));
    Bytes first = f;
    n.in(n.eth1, first);
    if (trv::ip4_at(first.data() + 26) != ip4("203.0.113.1")) {
        state.SkipWithError("the frame was not translated");
        return;
    }
    run(state, n, n.eth1, f);
}
BENCHMARK(BM_NatOutboundKnown)->Args({60, 0})->Args({1514, 0})->Args({60, 45000});

void BM_NatInboundAnswer(benchmark::State &state) {
    Nat n;
    if (!n.ok) return state.SkipWithError("no memory for the rings");
    n.prefill(static_cast<int>(state.range(1)));
    Bytes first = outbound(40000, 60);
    n.in(n.eth1, first);
    const uint16_t port = static_cast<uint16_t>(first[34] << 8 | first[35]);
    Bytes f = inbound(port, static_cast<size_t>(state.range(0)));
    Bytes probe = f;
    n.in(n.eth2, probe);
    if (trv::ip4_at(probe.data() + 30) != ip4("10.0.0.50")) {
        state.SkipWithError("the answer was not translated back");
        return;
    }
    run(state, n, n.eth2, f);
}
BENCHMARK(BM_NatInboundAnswer)->Args({60, 0})->Args({1514, 0})->Args({60, 45000});

// Every frame comes from a source port never seen, so each one makes a
// translation; a fixed count of frames, since a table takes no more than
// 45536. Argument: translations in the table before the first frame.
void BM_NatNewTranslation(benchmark::State &state) {
    Nat n;
    if (!n.ok) return state.SkipWithError("no memory for the rings");
    const auto before = static_cast<int>(state.range(0));
    n.prefill(before);
    const Bytes original = outbound(1024, 60);
    Bytes f = original;
    uint32_t port = 1024;
    uint64_t drops = n.dropped(), sent = n.sent();
    double start = thread_cpu_ns();
    for (auto _ : state) {
        memcpy(f.data(), original.data(), HEADERS);
        f[34] = static_cast<unsigned char>(port >> 8);
        f[35] = static_cast<unsigned char>(port);
        n.in(n.eth1, f);
        benchmark::DoNotOptimize(f.data());
        if (++port % 32 == 0) n.sent();
    }
    double loop = thread_cpu_ns() - start;
    if (n.d.t().nat_tcp.count != before + static_cast<int>(state.iterations()))
        state.SkipWithError("a frame made no translation");
    else if (all_sent(state, n, sent, drops))
        report(state, loop);
}
BENCHMARK(BM_NatNewTranslation)->Arg(0)->Iterations(40000);
BENCHMARK(BM_NatNewTranslation)->Arg(40000)->Iterations(5000);

} // namespace

BENCHMARK_MAIN();
