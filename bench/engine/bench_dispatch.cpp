// What one frame costs on the paths of the data path that exist so far:
// learning plus layer-2 forwarding of a known unicast MAC, and an ARP request
// for an own address answered. The interfaces write into /dev/null, so the
// figure holds the one write system call per frame that sending costs.
#include "fixture.hpp"
#include "trv/engine/dispatch.hpp"
#include "trv/engine/machash.hpp"
#include "trv/process/trv.hpp"

#include <benchmark/benchmark.h>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

struct Bench {
    Bench() {
        eth1 = d.fake_interface("eth1");
        eth2 = d.fake_interface("eth2");
        for (const char *line : {"network 1 addr 198.51.100.0", "network 1 mask 255.255.255.0",
                                 "network 1 real 198.51.100.2", "network 1 interface eth1,eth2",
                                 "commit network 1", "l2switch"})
            d.run(line);
        // Sends go to /dev/null: a real write per frame, nobody to drain.
        for (int s : {eth1, eth2}) {
            close(d.t().ifs.slots[s].fd);
            d.t().ifs.slots[s].fd = open("/dev/null", O_RDWR);
        }
        trv::mh_insert(d.t(), d.t().mac, trv::ETHADDR{{2, 0, 0, 0, 0, 2}}, eth2);
    }
    trv::test::Daemon d;
    int eth1 = -1, eth2 = -1;
};

std::vector<unsigned char> frame(std::initializer_list<unsigned char> head, size_t length) {
    std::vector<unsigned char> f(head);
    f.resize(length, 0);
    return f;
}

void BM_LearnAndSwitchKnownUnicast(benchmark::State &state) {
    Bench b;
    // 02:..:02 is known on eth2; the frame comes from 02:..:01 on eth1.
    auto f = frame({2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0x88, 0xb5}, 1514);
    for (auto _ : state) {
        trv::dispatch(b.d.t(), b.eth1, f.data(), static_cast<int>(f.size()));
        benchmark::DoNotOptimize(f.data());
    }
}
BENCHMARK(BM_LearnAndSwitchKnownUnicast);

void BM_ArpRequestForOwnAddressAnswered(benchmark::State &state) {
    Bench b;
    auto f = frame({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 2,    0,    0, 0, 0,   1,  0x08, 0x06,
                    0x00, 0x01, 0x08, 0x00, 6,    4,    0x00, 0x01, 2, 0, 0,   0,  0,    1,
                    198,  51,   100,  50,   0,    0,    0,    0,    0, 0, 198, 51, 100,  2},
                   60);
    for (auto _ : state) {
        trv::dispatch(b.d.t(), b.eth1, f.data(), static_cast<int>(f.size()));
        benchmark::DoNotOptimize(f.data());
    }
}
BENCHMARK(BM_ArpRequestForOwnAddressAnswered);

} // namespace

BENCHMARK_MAIN();
