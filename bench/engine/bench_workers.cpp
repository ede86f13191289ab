// How the dispatcher's frames per second grow with data-path workers: each
// worker is a whole balancer record of its own (sessions, counters,
// interfaces and rings), all configured alike, and a thread that takes
// frames from its own receive ring and sends them into its own transmit
// ring, both in ordinary memory that the thread fills and empties itself as
// the kernel would: no system call on either side. Each worker has its own
// clients, as the steering gives every flow to one worker.
//
//   workers/established/workers:N/cpu:C   frames of sessions opened before
//                                         the timing
//   workers/new/workers:N/cpu:C           every frame from a client never seen
//
// Worker i runs on CPU C + i (of those there are, round); one worker is
// measured on either CPU of a two-CPU machine. N threads start together behind a barrier and each
// dispatches a fixed number of frames; the wall time runs from the start to the last thread's end,
// so frames_per_s is the aggregate and the figures of 1 and 2 workers compare directly.
// per_worker_ns is a worker's own wall time per frame, cpu_ns its CPU time per frame. The two part
// when other work shares the CPUs: on a busy machine the wall figures say how much CPU the
// scheduler gave, and cpu_frames_per_s (N workers over cpu_ns) is the aggregate had each worker had
// a CPU to itself all the time, what is left of the scaling once the waiting is taken out.
#include "balancer.hpp"
#include "frame_cost.hpp"
#include "trv/engine/drops.hpp"
#include "trv/engine/interfaces.hpp"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using trv::bench::Balancer;
using trv::bench::client_frame;
using trv::bench::HEADERS;
using trv::bench::MEMORY_RING_FRAMES;
using trv::bench::memory_ring_sent;
using trv::bench::memory_rings;
using trv::bench::memory_rx_frame;
using trv::bench::memory_rx_ready;
using trv::bench::thread_cpu_ns;
using trv::test::Bytes;

// The main loop takes this many frames of a ring at a time (LOOP_BATCH).
constexpr unsigned BATCH = MEMORY_RING_FRAMES;
constexpr size_t FRAME_LEN = 60;
// Clients of each worker's established sessions, taken in turn: more than
// one batch, so that lookups do not all hit the same few buckets.
constexpr unsigned CLIENTS = 4096;
// Frames per worker for each kind: a fraction of a second of work each.
constexpr int64_t ESTABLISHED_FRAMES = 4 * 1024 * 1024;
constexpr int64_t NEW_FRAMES = 1024 * 1024;
// Host parts of 10.0.0.0/8 per worker for new clients: 2^22, four workers.
constexpr uint32_t HOST_BITS = 22;

uint64_t drops(trv::EngineState &t) {
    uint64_t sum = 0;
    for (uint64_t c : t.drops.count) sum += c;
    return sum;
}

double wall_ns() {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// One worker: its record, its rings, its clients. Aligned so that what one
// worker writes per frame shares no cache line with another's.
struct alignas(64) Worker {
    Worker(unsigned id, bool fresh) : id(id), fresh(fresh) {
        trv::INTERFACE &in = b.d.t().ifs.slots[b.eth1];
        trv::INTERFACE &out = b.d.t().ifs.slots[b.eth2];
        ok = memory_rings(in, BATCH, BATCH) && memory_rings(out, 0, BATCH);
        if (!ok) return;
        // The whole frame is in every receive slot once; what dispatch()
        // rewrites, the headers, the "kernel" puts back before each frame.
        const Bytes f = client_frame("10.0.0.0", 40000, FRAME_LEN);
        for (unsigned i = 0; i < BATCH; ++i) memcpy(memory_rx_frame(in, i), f.data(), f.size());
        headers.resize(size_t(fresh ? 1 : CLIENTS) * HEADERS);
        for (unsigned c = 0; c * HEADERS < headers.size(); ++c) {
            Bytes h = f;
            // 10.<id>.x.y: distinct from every other worker's clients.
            h[27] = static_cast<unsigned char>(id);
            h[28] = static_cast<unsigned char>(c >> 8);
            h[29] = static_cast<unsigned char>(c);
            memcpy(&headers[size_t(c) * HEADERS], h.data(), HEADERS);
        }
    }

    // One batch from the receive ring to the transmit ring; false when a
    // frame was not taken.
    bool batch() {
        trv::INTERFACE &in = b.d.t().ifs.slots[b.eth1];
        for (unsigned i = 0; i < BATCH; ++i) {
            unsigned char *f = memory_rx_frame(in, i);
            if (fresh) {
                memcpy(f, headers.data(), HEADERS);
                // Client `next` of this worker's part of 10.0.0.0/8: the odd
                // multiplier spreads the host parts over the buckets. The
                // checksums go stale; nothing on this path verifies them.
                uint32_t host =
                    (id << HOST_BITS) | ((next++ * 2654435761u) & ((1u << HOST_BITS) - 1));
                f[27] = static_cast<unsigned char>(host >> 16);
                f[28] = static_cast<unsigned char>(host >> 8);
                f[29] = static_cast<unsigned char>(host);
            } else {
                memcpy(f, &headers[size_t(next) * HEADERS], HEADERS);
                next = next + 1 == CLIENTS ? 0 : next + 1;
            }
            memory_rx_ready(in, i, FRAME_LEN);
        }
        int n = trv::if_serve(b.d.t(), b.eth1, BATCH);
        memory_ring_sent(b.d.t().ifs.slots[b.eth2]);
        memory_ring_sent(in);
        return n == static_cast<int>(BATCH);
    }

    uint64_t sent() { return b.d.t().ifs.slots[b.eth2].packets_sent; }

    // Before the timing: each established client's session opened, and the
    // counts the run is checked against.
    bool prepare() {
        if (!ok) return false;
        if (!fresh)
            for (unsigned c = 0; c < CLIENTS; c += BATCH)
                if (!batch()) return false;
        if (fresh && !batch()) return false;
        sessions_before = b.d.t().sessions.count;
        if (sessions_before != static_cast<int32_t>(fresh ? BATCH : CLIENTS)) return false;
        sent_before = sent();
        psent_before = b.psent();
        drops_before = drops(b.d.t());
        return psent_before == static_cast<uint64_t>(sessions_before);
    }

    void run(int64_t frames) {
        double cpu = thread_cpu_ns();
        double start = wall_ns();
        for (int64_t done = 0; done < frames; done += BATCH)
            if (!batch()) {
                short_batch = true;
                break;
            }
        end = wall_ns();
        wall = end - start;
        cpu_used = thread_cpu_ns() - cpu;
    }

    // Every frame of the run reached a target and left, none dropped, and
    // each new client made a session.
    bool checked(int64_t frames) {
        auto n = static_cast<uint64_t>(frames);
        return !short_batch && sent() == sent_before + n && b.psent() == psent_before + n &&
               drops(b.d.t()) == drops_before &&
               static_cast<uint64_t>(b.d.t().sessions.count) ==
                   static_cast<uint64_t>(sessions_before) + (fresh ? n : 0);
    }

    Balancer b;
    unsigned id;
    bool fresh;
    bool ok = false;
    std::vector<unsigned char> headers; // the clients' headers, one after the other
    uint32_t next = 0;                  // the next client
    int32_t sessions_before = 0;
    uint64_t sent_before = 0, psent_before = 0, drops_before = 0;
    bool short_batch = false;
    double end = 0, wall = 0, cpu_used = 0;
};

void run_workers(benchmark::State &state, bool fresh, int64_t frames) {
    const auto count = static_cast<unsigned>(state.range(0));
    const auto first_cpu = static_cast<unsigned>(state.range(1));
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    frames = frames / BATCH * BATCH;
    for (auto _ : state) {
        std::vector<std::unique_ptr<Worker>> workers;
        for (unsigned i = 0; i < count; ++i) {
            workers.push_back(std::make_unique<Worker>(i + 1, fresh));
            if (!workers.back()->prepare()) {
                state.SkipWithError("a worker's first frames did not reach the targets");
                return;
            }
        }
        std::atomic<unsigned> ready{0};
        std::atomic<bool> go{false};
        std::atomic<bool> pinned{true};
        std::vector<std::thread> threads;
        for (auto &w : workers)
            threads.emplace_back([&, w = w.get()] {
                // Worker i on CPU first + i, as a daemon would pin them: the
                // CPUs of a virtual machine need not be alike (on the one
                // these were written on, the second CPU takes half as long
                // again per frame), and a worker the scheduler moves about
                // makes the figures of one run differ from the next.
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET((first_cpu + w->id - 1) % cpus, &set);
                if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) pinned = false;
                ready.fetch_add(1);
                while (!go.load(std::memory_order_acquire)) {
                }
                w->run(frames);
            });
        while (ready.load() != count) std::this_thread::yield();
        double start = wall_ns();
        go.store(true, std::memory_order_release);
        for (auto &t : threads) t.join();
        if (!pinned) {
            state.SkipWithError("a worker could not be pinned to its CPU");
            return;
        }
        double end = 0, per_worker = 0, cpu = 0;
        for (auto &w : workers) {
            if (!w->checked(frames)) {
                state.SkipWithError("a worker's frame was dropped, not sent or made no session");
                return;
            }
            end = std::max(end, w->end);
            per_worker += w->wall / static_cast<double>(frames);
            cpu += w->cpu_used / static_cast<double>(frames);
        }
        double wall = end - start;
        state.SetIterationTime(wall / 1e9);
        state.counters["frames_per_s"] = static_cast<double>(frames) * count / (wall / 1e9);
        state.counters["per_worker_ns"] = per_worker / count;
        state.counters["cpu_ns"] = cpu / count;
        state.counters["cpu_frames_per_s"] = count * 1e9 / (cpu / count);
    }
}

void BM_WorkersEstablished(benchmark::State &state) {
    run_workers(state, false, ESTABLISHED_FRAMES);
}
void BM_WorkersNew(benchmark::State &state) {
    run_workers(state, true, NEW_FRAMES);
}

BENCHMARK(BM_WorkersEstablished)
    ->Name("workers/established")
    ->ArgNames({"workers", "cpu"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({2, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkersNew)
    ->Name("workers/new")
    ->ArgNames({"workers", "cpu"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({2, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
