// The data path on several threads. The main thread is worker 0: it keeps
// the commands, the tick, health, ARP and VRRP, and the flows the steering
// program gives it. Workers 1 to N-1 each run a loop of their own over an
// engine record of their own: its own sockets on every network interface
// (joined with the main thread's in one fanout group per interface), its own
// sessions, translations, fragments and counters. What they read of the
// configuration, the targets' verdicts and the ARP and MAC tables is a copy
// that the main thread writes while they wait between two batches (parked);
// what they learn comes back to it through a queue each.
#pragma once

#include "trv/common/spsc.hpp"
#include "trv/engine/engine_state.hpp"
#include "trv/engine/workers_types.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace trv {

struct WORKER {
    explicit WORKER(Platform *os) : e(os) {}
    int index = 0;
    EngineState e;
    std::thread thread;
    int wake_fd = -1; // an eventfd: the main thread wants the worker's attention
    std::atomic<bool> park_asked{false};
    std::mutex lock; // guards parked and stop
    std::condition_variable cv;
    bool parked = false, stop = false;
    SPSCQUEUE<WORKERNOTE, 12> notes;  // worker to main
    SPSCQUEUE<WORKERNOTE, 10> orders; // main to worker
};

// Main thread: runs `n` workers (1: the main thread alone, no fanout group,
// no other thread). False, and the reason logged, when the configuration
// cannot be steered or a worker cannot start; one worker then runs.
bool workers_set(EngineState &t, int n);
// Main thread: the slots' sockets changed (attached, released, re-opened):
// each slot's fanout groups are formed again.
void workers_relink(EngineState &t);
// Main thread: brings every worker's copy up to date (configuration,
// verdicts, ARP and MAC tables, the steering program).
void workers_sync(EngineState &t);
// The same when something the copies hold changed since the last sync.
void workers_sync_if_changed(EngineState &t);
// Main thread, every pass: takes in what the workers learned.
void workers_drain(EngineState &t);

// While one lives, no worker touches its record: the main thread may read
// and change every worker's tables. Waits at most one batch per worker.
class WorkersParked {
  public:
    explicit WorkersParked(EngineState &t);
    ~WorkersParked();
    WorkersParked(const WorkersParked &) = delete;
    WorkersParked &operator=(const WorkersParked &) = delete;

  private:
    EngineState &t_;
};

// Every engine record of the data path: the main thread's, then the workers'.
// Main thread only.
template <class Visit>
void workers_each(EngineState &t, Visit &&visit) {
    visit(t);
    for (auto &w : t.wk.list) visit(w->e);
}
template <class Visit>
void workers_each(const EngineState &t, Visit &&visit) {
    visit(t);
    for (const auto &w : t.wk.list) visit(static_cast<const EngineState &>(w->e));
}

// The tables of an engine record take their first blocks of entries, so
// that a start on a machine short of memory fails there and not at the first
// frame: the daemon's record at start-up, each worker's as it is made.
void engine_tables_create(EngineState &t);

// A worker's record: hands `n` to the main thread (false when its queue is
// full). On the main thread's record: nothing, false.
bool worker_note(EngineState &t, const WORKERNOTE &n);

// Main thread: a session or translation the VRRP peer copied, put in the
// table of the worker its frames are steered to.
void workers_take_session(EngineState &t, const IP4ADDR &client, be16 cport, int server, int target,
                          int timeout);
void workers_take_nat(EngineState &t, int table, const IP4ADDR &iaddr, be16 iport, be16 oport);

// A target's sessions on every worker, live. Any engine record: a worker
// reads its peers' counters.
uint32_t target_sessions_all(const EngineState &t, int n);
// ... and its bytes each way, for the bandwidth methods.
void target_bytes_all(const EngineState &t, int n, uint64_t &sent, uint64_t &received);

// Main thread: adds the workers' counters up into t.wk.folded.
void workers_fold(EngineState &t);

// The main thread's record: its own counters and the folded ones of the
// other workers. Any thread.
struct TARGETSUMS {
    uint32_t sessions = 0;
    uint64_t created = 0, psent = 0, bsent = 0, prcvd = 0, brcvd = 0;
};
TARGETSUMS target_sums(const EngineState &t, int n);
uint32_t server_sessions_sum(const EngineState &t, int n);
uint64_t server_created_sum(const EngineState &t, int n);
int32_t sessions_sum(const EngineState &t);
// table: 0 TCP, 1 UDP, 2 echo.
int32_t nat_count_sum(const EngineState &t, int table);
uint64_t drops_sum(const EngineState &t, int reason);
struct IFSUMS {
    uint64_t frames_in = 0, bytes_in = 0, frames_out = 0, bytes_out = 0;
};
IFSUMS if_sums(const EngineState &t, int slot);

} // namespace trv
