/*
 * Starts detached worker threads and counts them in the record's WORKERS, so that teardown can ask
 * them to stop and wait for them. thread_start counts a thread before creating it, and trampoline
 * runs the entry, then uncounts it and wakes any waiter. Workers pause in worker_sleep, which
 * returns early once workers_stop sets stopping; workers_stop then waits until the count reaches
 * zero.
 */
#include "trv/common/threads.hpp"

#include "trv/common/core.hpp"
#include "trv/common/eventlog.hpp"
#include "trv/common/platform.hpp"

#include <pthread.h>

namespace trv {

namespace {
struct Start {
    CoreState *t;
    void *(*entry)(void *);
    void *arg;
};

void *trampoline(void *p) {
    Start s = *static_cast<Start *>(p);
    delete static_cast<Start *>(p);
    s.entry(s.arg);
    WORKERS &w = s.t->workers;
    std::lock_guard<std::mutex> g(w.lock);
    --w.live;
    w.wake.notify_all();
    return nullptr;
}
} // namespace

int Platform::thread_create(pthread_t *id, void *(*entry)(void *), void *arg) {
    return pthread_create(id, nullptr, entry, arg);
}

bool thread_start(CoreState &t, void *(*entry)(void *), void *arg) {
    WORKERS &w = t.workers;
    {
        std::lock_guard<std::mutex> g(w.lock);
        // Counted before creation, so a workers_stop that runs while the thread is still starting
        // waits for it too.
        ++w.live;
    }
    auto *s = new Start{&t, entry, arg};
    pthread_t id;
    if (t.os->thread_create(&id, trampoline, s) != 0) {
        delete s;
        {
            std::lock_guard<std::mutex> g(w.lock);
            --w.live;
        }
        log_msg(t, 3, "unable to create thread");
        return false;
    }
    pthread_detach(id);
    return true;
}

bool worker_sleep(CoreState &t, std::chrono::milliseconds pause) {
    WORKERS &w = t.workers;
    std::unique_lock<std::mutex> g(w.lock);
    w.wake.wait_for(g, pause, [&] { return w.stopping; });
    return !w.stopping;
}

void workers_stop(CoreState &t) {
    WORKERS &w = t.workers;
    std::unique_lock<std::mutex> g(w.lock);
    w.stopping = true;
    w.wake.notify_all();
    w.wake.wait(g, [&] { return w.live == 0; });
}

} // namespace trv
