// What one forwarded frame costs in rewriting: address and port replaced, IP
// and transport checksums updated in place. The cost does not depend on the
// frame's length, since no rewrite reads the payload. Each iteration flips
// between two targets so that the frame stays valid and every call does the
// full work.
#include "trv/common/byteorder.hpp"
#include "trv/engine/checksum.hpp"
#include "trv/engine/frames.hpp"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <cstring>

namespace {

const trv::ETHADDR MAC_A{{0x06, 0x00, 0x0a, 0x00, 0x00, 0x01}};
const trv::ETHADDR MAC_B{{0x02, 0x00, 0x00, 0x00, 0x02, 0x15}};
const trv::IP4ADDR IP_A{{10, 0, 0, 1}}, IP_B{{10, 2, 0, 21}}, IP_C{{10, 2, 0, 22}};

// A full-sized TCP frame; its headers come from the SYN builder.
struct TcpFrame {
    unsigned char bytes[1514] = {};
    TcpFrame() {
        uint16_t id = 0;
        memcpy(bytes, trv::frame_tcp_syn(id, MAC_A, IP_A, 40000, MAC_B, IP_B, 80, 1, 2),
               trv::TCP_SYN_LEN);
    }
};

void BM_RewriteToTargetPort(benchmark::State &state) {
    TcpFrame f;
    const trv::IP4ADDR ips[2] = {IP_B, IP_C};
    const trv::be16 ports[2] = {htons(8080), htons(8081)};
    unsigned i = 0;
    for (auto _ : state) {
        ++i;
        benchmark::DoNotOptimize(trv::rewrite_to_target_port(f.bytes, sizeof f.bytes, ips[i & 1],
                                                             ports[i & 1], false, &MAC_B, &MAC_A));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RewriteToTargetPort);

void BM_RewriteFromTarget(benchmark::State &state) {
    TcpFrame f;
    const trv::IP4ADDR ips[2] = {IP_B, IP_C};
    unsigned i = 0;
    for (auto _ : state) {
        ++i;
        benchmark::DoNotOptimize(
            trv::rewrite_from_target(f.bytes, sizeof f.bytes, ips[i & 1], &MAC_A, &MAC_B));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RewriteFromTarget);

void BM_CsumAdjustAddress(benchmark::State &state) {
    unsigned char field[2] = {0x12, 0x34};
    unsigned i = 0;
    for (auto _ : state) {
        ++i;
        trv::csum_adjust(field, (i & 1 ? IP_B : IP_C).b, 4, (i & 1 ? IP_C : IP_B).b, 4);
        benchmark::DoNotOptimize(field);
    }
}
BENCHMARK(BM_CsumAdjustAddress);

void BM_FrameTcpSyn(benchmark::State &state) {
    uint16_t id = 0;
    uint32_t seq = 0;
    for (auto _ : state) {
        ++seq;
        benchmark::DoNotOptimize(
            trv::frame_tcp_syn(id, MAC_A, IP_A, 30000, MAC_B, IP_B, 80, seq, seq));
    }
}
BENCHMARK(BM_FrameTcpSyn);

} // namespace

BENCHMARK_MAIN();
