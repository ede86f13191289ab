// The send thread. Handing a batch of queued frames to the kernel is most of
// what a frame costs: the kernel builds and transmits each one and, on a
// veth, delivers it into the receiving namespace and runs whatever that sets
// off there (a TCP sender's next segments, say), all in the context of the
// thread that asked. While the main thread still has frames waiting it hands
// that work to this thread, so that reading and sending run at once on two
// CPUs. When nothing waits, the main thread sends itself: a hand-over would
// only add a wake-up to the frame's way.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace trv {

struct EngineState;

struct SENDER {
    std::atomic<uint32_t> word{0}; // bumped at every hand-over; the thread waits on it
    std::atomic<bool> asleep{false};
    std::atomic<uint32_t> slots{0}; // a bit per slot whose transmit ring has frames handed over
    // The socket of each slot that has a transmit ring, -1 for the others:
    // all the thread reads of the slots. Changed only under `lock`, which the
    // thread holds while it sends, so that it never sends on a descriptor
    // that was closed and reused.
    std::mutex lock;
    int fds[32];
    int state = 0; // 0 not started, 1 running, -1 could not be started
    // Whether the process may run on more than one CPU, looked at once per
    // second: on one CPU a hand-over only adds a switch between threads.
    bool parallel = false;
    unsigned looked = ~0u; // the second of the last look

    SENDER() {
        for (int &fd : fds) fd = -1;
    }
};

// Tells the send thread which socket slot `index` sends on (-1: none).
void if_sender_fd(EngineState &t, int index, int fd);

// Hands the frames queued in every transmit ring to the send thread, which
// starts with the first hand-over, when the batch just served was `full` or
// the frames queued carry enough bytes to be worth it. False when it does
// not, when there is no send thread or when the process is confined to one
// CPU: the caller sends them itself (if_flush).
bool if_handover(EngineState &t, bool full);

} // namespace trv
