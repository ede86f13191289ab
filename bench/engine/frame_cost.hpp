// What a frame costs the data path, measured two ways.
//
// Without a transmit ring, interface_send() has no way around its write(), so
// such benchmarks' interfaces write into /dev/null and every frame figure holds one write
// system call. A frame benchmark therefore also times a loop of write()s of
// the same frame to /dev/null afterwards and reports, in thread CPU time:
//   frame_ns          dispatch() including its write()
//   write_ns          one write() alone
//   without_write_ns  the difference: the balancer's own work per frame
// CPU time rather than wall time, because the figures are meant to hold on a
// shared machine whose other work would otherwise count against the daemon.
#pragma once

#include "trv/engine/interface_types.hpp"
#include <linux/if_packet.h>

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace trv::bench {

inline double thread_cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// write_ns and without_write_ns, from the loop's CPU time.
template <class Frame>
void report(benchmark::State &state, double loop_ns, const Frame &f) {
    int fd = open("/dev/null", O_WRONLY);
    int64_t n = std::min<int64_t>(state.iterations(), 2'000'000);
    double start = thread_cpu_ns();
    for (int64_t i = 0; i < n; ++i)
        if (write(fd, f.data(), f.size()) < 0) state.SkipWithError("write to /dev/null");
    double write_ns = (thread_cpu_ns() - start) / static_cast<double>(n);
    close(fd);
    double frame_ns = loop_ns / static_cast<double>(state.iterations());
    state.counters["frame_ns"] = frame_ns;
    state.counters["write_ns"] = write_ns;
    state.counters["without_write_ns"] = frame_ns - write_ns;
}

// The other way: rings in ordinary memory that the benchmark fills and
// empties itself, as the kernel would, so that neither a received nor a sent
// frame costs a system call and the figure is the balancer's own work alone.
// The slot layout is the daemon's: `rx` receive slots, then `tx` transmit
// slots.
constexpr unsigned MEMORY_RING_FRAMES = 64, MEMORY_RING_FRAME_SIZE = 2048;
// Where a received frame starts in its slot, behind the aligned header.
constexpr unsigned MEMORY_RING_RX_DATA = TPACKET_ALIGN(sizeof(tpacket2_hdr));

inline bool memory_rings(INTERFACE &s, unsigned rx, unsigned tx) {
    size_t len = size_t(rx + tx) * MEMORY_RING_FRAME_SIZE;
    void *map = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return false;
    s.ring.map = static_cast<unsigned char *>(map);
    s.ring.map_len = len;
    s.ring.frame_size = MEMORY_RING_FRAME_SIZE;
    s.ring.rx_frames = rx;
    s.ring.tx_frames = tx;
    return true;
}

inline bool memory_tx_ring(INTERFACE &s) {
    return memory_rings(s, 0, MEMORY_RING_FRAMES);
}

// Receive slot i: its header, and the frame the "kernel" put there.
inline tpacket2_hdr *memory_rx_slot(INTERFACE &s, unsigned i) {
    return reinterpret_cast<tpacket2_hdr *>(s.ring.map + size_t(i) * MEMORY_RING_FRAME_SIZE);
}
inline unsigned char *memory_rx_frame(INTERFACE &s, unsigned i) {
    return s.ring.map + size_t(i) * MEMORY_RING_FRAME_SIZE + MEMORY_RING_RX_DATA;
}

// Hands receive slot i, its frame of `length` bytes in place, to the reader.
inline void memory_rx_ready(INTERFACE &s, unsigned i, unsigned length) {
    tpacket2_hdr *h = memory_rx_slot(s, i);
    h->tp_len = h->tp_snaplen = length;
    h->tp_mac = MEMORY_RING_RX_DATA;
    __atomic_store_n(&h->tp_status, TP_STATUS_USER, __ATOMIC_RELEASE);
}

// Hands every queued frame back as sent; the frames sent so far.
inline uint64_t memory_ring_sent(INTERFACE &s) {
    for (unsigned i = 0; i < s.ring.tx_frames; ++i)
        reinterpret_cast<tpacket2_hdr *>(s.ring.map +
                                         size_t(s.ring.rx_frames + i) * MEMORY_RING_FRAME_SIZE)
            ->tp_status = TP_STATUS_AVAILABLE;
    s.ring.tx_pending = s.ring.tx_pending_bytes = 0;
    return s.packets_sent;
}

} // namespace trv::bench
