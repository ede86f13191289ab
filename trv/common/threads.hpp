// The daemon's threads besides the main thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace trv {

struct CoreState;

// Every thread started by thread_start is counted, so that a daemon record
// can be torn down safely: its threads are asked to end and waited for.
struct WORKERS {
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    int live = 0;
};

// Starts a detached thread. A failure is logged and the caller goes on; the
// result only tells whether `arg` was handed over.
bool thread_start(CoreState &t, void *(*entry)(void *), void *arg);

// The pause between two turns of a thread that works for ever: false when
// the daemon record is being torn down and the thread must return.
bool worker_sleep(CoreState &t, std::chrono::milliseconds pause);

// Asks every counted thread to end and waits until they have. A thread busy
// in an external command ends when the command does.
void workers_stop(CoreState &t);

} // namespace trv
