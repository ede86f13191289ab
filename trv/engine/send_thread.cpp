#include "trv/engine/send_thread.hpp"

#include "trv/common/clock.hpp"
#include "trv/common/threads.hpp"
#include "trv/engine/engine_state.hpp"

#include <chrono>
#include <ctime>
#include <linux/futex.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace trv {

static_assert(MAX_SLOTS <= 32, "a bit and a descriptor per slot in SENDER");

namespace {

// What the kernel does for a frame sent grows with its bytes (copies,
// checksums at the receiver); a batch short of full is worth a wake-up of
// the send thread when it carries this much, as a TCP stream's does.
constexpr unsigned HANDOVER_BYTES = 16384;

// Waits until `word` no longer holds `seen`, or at most `limit`.
void futex_wait(std::atomic<uint32_t> &word, uint32_t seen, const timespec &limit) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAIT_PRIVATE, seen, &limit,
            nullptr, 0);
}

void futex_wake(std::atomic<uint32_t> &word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
}

void *send_thread(void *arg) {
    EngineState &t = *static_cast<EngineState *>(arg);
    SENDER &sd = t.ifs.sender;
    // A daemon record being torn down is noticed within this time.
    const timespec limit{0, 100 * 1000 * 1000};
    uint32_t seen = 0;
    for (;;) {
        uint32_t now = sd.word.load();
        if (now == seen) {
            if (!worker_sleep(t, std::chrono::milliseconds(0))) return nullptr;
            sd.asleep.store(true);
            // A hand-over between the load above and this check finds the
            // flag set and wakes the futex, or changed the word already.
            if (sd.word.load() == seen) futex_wait(sd.word, seen, limit);
            sd.asleep.store(false);
            continue;
        }
        seen = now;
        uint32_t bits = sd.slots.exchange(0);
        std::lock_guard<std::mutex> g(sd.lock);
        // A slot released and taken again since the hand-over gets an
        // empty hand-over, which sends nothing.
        for (int i = 0; bits && i < MAX_SLOTS; ++i, bits >>= 1)
            if ((bits & 1) && sd.fds[i] >= 0) send(sd.fds[i], nullptr, 0, MSG_DONTWAIT);
    }
}

} // namespace

void if_sender_fd(EngineState &t, int index, int fd) {
    SENDER &sd = t.ifs.sender;
    std::lock_guard<std::mutex> g(sd.lock);
    sd.fds[index] = fd;
}

bool if_handover(EngineState &t, bool full) {
    SENDER &sd = t.ifs.sender;
    if (sd.looked != uptime_peek(t)) {
        sd.looked = uptime_peek(t);
        cpu_set_t cpus;
        sd.parallel = sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) > 1;
    }
    if (!sd.parallel) return false;
    unsigned bytes = 0;
    for (int i = 0; i < t.ifs.count; ++i) {
        const INTERFACE &s = t.ifs.slots[i];
        if (s.kind == IF_NETWORK) bytes += s.ring.tx_pending_bytes;
    }
    if (!full && bytes < HANDOVER_BYTES) return false;
    if (sd.state == 0) sd.state = thread_start(t, send_thread, &t) ? 1 : -1;
    if (sd.state < 0) return false;
    uint32_t bits = 0;
    for (int i = 0; i < t.ifs.count; ++i) {
        INTERFACE &s = t.ifs.slots[i];
        if (s.kind != IF_NETWORK || !s.ring.tx_pending) continue;
        s.ring.tx_pending = s.ring.tx_pending_bytes = 0;
        s.ring.tx_handed = true;
        bits |= 1u << i;
    }
    if (!bits) return true;
    sd.slots.fetch_or(bits);
    sd.word.fetch_add(1);
    if (sd.asleep.load()) futex_wake(sd.word);
    return true;
}

} // namespace trv
