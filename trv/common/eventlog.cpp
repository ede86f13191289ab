/*
 * Every log line is formatted under global_lock into the shared message buffer, then written to
 * the ring of recent entries and, when the system log is in use, either passed to syslog directly
 * or queued for a writer thread. log_msg, log_state and log_limited are the entry points, and
 * log_limited first checks a once-a-second budget per kind and source. The bounded queue counts
 * the lines it drops and reports the gap once the writer has taken every line queued before it.
 * log_show and log_flush read this shared state under the same two locks.
 */
#include "trv/common/eventlog.hpp"

#include "trv/common/clock.hpp"
#include "trv/common/core.hpp"
#include "trv/common/out.hpp"
#include "trv/common/threads.hpp"

#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <syslog.h>

namespace trv {

namespace {

void to_syslog(int level, const char *text) {
    syslog(level, "%s", text);
}

// Caller holds global_lock; t.log.message holds the whole message.
void log_text(CoreState &t, int level, bool state = false) {
    LOGRING &l = t.log;
    if (l.use_syslog) {
        // Until log_writer_start has set writer, the calling thread hands the line to syslog
        // itself; a line the queue refuses still reaches the ring below.
        if (l.queue.writer.load(std::memory_order_acquire))
            logq_push(l.queue, level, l.message, state);
        else
            to_syslog(level, l.message);
    }
    // The ring copy keeps the level and at most 125 bytes of the message.
    snprintf(l.log_line, sizeof l.log_line, "%d %.125s", level, l.message);
    log_append(t);
}

void *log_writer(void *arg) {
    CoreState &t = *static_cast<CoreState *>(arg);
    // The alarm, SIGCHLD and the stop signal belong to the main thread.
    sigset_t set;
    sigfillset(&set);
    // The fault signals stay unblocked so that a fault in this thread is still delivered to it.
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) sigdelset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    LOGQUEUE &q = t.log.queue;
    // With no sink set, lines go to syslog.
    LogSink sink = q.sink ? q.sink : to_syslog;
    LOGQUEUELINE line;
    for (;;) {
        bool have = false;
        uint64_t lost = 0, lost_state = 0;
        {
            std::unique_lock<std::mutex> g(q.lock);
            q.busy = false;
            q.wake.notify_all(); // log_flush waits for the queue to run dry
            // Each wait lasts at most 200 ms and ends early when logq_push notifies, so the exit
            // check below runs even when nothing is pushed.
            while (!logq_take(q, line, have, lost, lost_state)) {
                q.wake.wait_for(g, std::chrono::milliseconds(200));
                // The thread ends only when no line is queued and worker_sleep with a zero wait
                // returns false.
                if (q.count == 0 && !worker_sleep(t, std::chrono::milliseconds(0))) return nullptr;
            }
            // busy is set before the lock is released, so log_flush cannot see an idle queue while
            // this line is still on its way to the sink.
            q.busy = true;
        }
        // The loss note goes out before the line taken with it, which puts it where the gap was.
        if (lost) {
            char note[128];
            logq_lost_note(note, sizeof note, lost, lost_state);
            sink(LOG_WARNING, note);
        }
        if (have) sink(line.level, line.text);
    }
}

} // namespace

namespace {
// The total number of queue places: the shared ones followed by the reserve.
constexpr unsigned LOGQUEUE_PLACES = LOGQUEUE_LINES + LOGQUEUE_RESERVE;
}

bool logq_push(LOGQUEUE &q, int level, const char *text, bool state) {
    std::lock_guard<std::mutex> g(q.lock);
    // An ordinary line fits only while fewer than 256 lines are queued; a state line may go on
    // until all 1344 places are taken.
    if (q.count >= (state ? LOGQUEUE_PLACES : LOGQUEUE_LINES)) {
        // The note goes where the gap is: after the lines queued before it.
        if (q.unreported == 0) q.report_at = q.queued;
        ++q.dropped;
        ++q.unreported;
        if (state) {
            ++q.dropped_state;
            ++q.unreported_state;
        }
        return false;
    }
    // The queue is circular: with head 1340 and count 10, the new line goes to (1340 + 10) % 1344
    // = 6.
    LOGQUEUELINE &l = q.lines[(q.head + q.count) % LOGQUEUE_PLACES];
    l.level = level;
    // Text longer than LOGQUEUE_WIDTH - 1 bytes is cut.
    snprintf(l.text, sizeof l.text, "%s", text);
    ++q.count;
    ++q.queued;
    q.wake.notify_all();
    return true;
}

bool logq_take(LOGQUEUE &q, LOGQUEUELINE &line, bool &have_line, uint64_t &lost,
               uint64_t &lost_state) {
    have_line = false;
    lost = lost_state = 0;
    // If drops began when queued was 300, report_at is 300, so the count is handed out once the
    // writer has taken those 300 lines.
    if (q.unreported != 0 && q.taken >= q.report_at) {
        lost = q.unreported;
        lost_state = q.unreported_state;
        q.unreported = q.unreported_state = 0;
    }
    if (q.count != 0) {
        line = q.lines[q.head];
        q.head = (q.head + 1) % LOGQUEUE_PLACES;
        --q.count;
        ++q.taken;
        have_line = true;
    }
    // The writer waits while this is false.
    return have_line || lost != 0;
}

void logq_lost_note(char *buf, size_t size, uint64_t lost, uint64_t lost_state) {
    if (lost_state == 0)
        snprintf(buf, size, "%llu log lines dropped: the system log did not take them",
                 static_cast<unsigned long long>(lost));
    else
        snprintf(buf, size,
                 "%llu log lines dropped, %llu of them state changes: the system log did not "
                 "take them",
                 static_cast<unsigned long long>(lost),
                 static_cast<unsigned long long>(lost_state));
}

void log_writer_start(CoreState &t) {
    LOGQUEUE &q = t.log.queue;
    // Nothing happens when syslog is off or the writer already runs; if thread_start fails, writer
    // stays false and lines keep going to syslog directly.
    if (!t.log.use_syslog || q.writer.load()) return;
    if (thread_start(t, log_writer, &t)) q.writer.store(true, std::memory_order_release);
}

void log_flush(CoreState &t, int ms) {
    LOGQUEUE &q = t.log.queue;
    if (!q.writer.load()) return;
    std::unique_lock<std::mutex> g(q.lock);
    // Returns when the queue is drained, no report is pending and the writer is idle, or after ms
    // milliseconds, whichever comes first.
    q.wake.wait_for(g, std::chrono::milliseconds(ms),
                    [&] { return q.count == 0 && q.unreported == 0 && !q.busy; });
}

namespace {
void log_formatted(CoreState &from, int level, bool state, const char *fmt, va_list ap) {
    // A worker's record logs into the daemon's ring and queue, under the daemon's lock.
    CoreState &t = from.log_to ? *from.log_to : from;
    std::lock_guard<std::mutex> g(t.global_lock);
    vsnprintf(t.log.message, sizeof t.log.message, fmt, ap);
    log_text(t, level, state);
}
} // namespace

void log_msg(CoreState &t, int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_formatted(t, level, false, fmt, ap);
    va_end(ap);
}

void log_state(CoreState &t, int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_formatted(t, level, true, fmt, ap);
    va_end(ap);
}

bool log_limit_pass(LOGLIMITS &l, LogKind kind, uint32_t source, unsigned now,
                    uint32_t &suppressed) {
    // Sources that share a slot share its budget.
    static_assert(LOGLIMIT_SOURCES == 16, "the slot is the top four bits of the hash");
    bool outsider = kind == LOGK_MAC_MOVE || kind == LOGK_MAC_MUTED;
    // Outsider kinds take the top four bits of a multiplicative hash, so they use only 16 slots;
    // other sources take a slot modulo 1024, so sources 5 and 1029 share one.
    uint32_t slot = outsider ? (source * 2654435761u) >> 28 : source % LOGLIMIT_SLOTS;
    LOGLIMITSLOT &s = l.slots[kind][slot];
    // A second line in the same second is only counted.
    if (s.used && s.second == now) {
        ++s.suppressed;
        return false;
    }
    suppressed = s.suppressed;
    s.used = true;
    s.second = now;
    s.suppressed = 0;
    return true;
}

void log_limited(CoreState &from, LogKind kind, uint32_t source, int level, const char *fmt, ...) {
    CoreState &t = from.log_to ? *from.log_to : from;
    std::lock_guard<std::mutex> g(t.global_lock);
    uint32_t suppressed = 0;
    // uptime_peek lets any thread call this without advancing the clock.
    if (!log_limit_pass(t.log.limits, kind, source, uptime_peek(t), suppressed)) return;
    char *m = t.log.message;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(m, sizeof t.log.message, fmt, ap);
    va_end(ap);
    // vsnprintf returns the full length, so the note is appended only when the message was not
    // cut.
    if (suppressed != 0 && n >= 0 && static_cast<size_t>(n) < sizeof t.log.message)
        snprintf(m + n, sizeof t.log.message - static_cast<size_t>(n),
                 " (%u similar messages suppressed)", suppressed);
    log_text(t, level);
}

void log_append(CoreState &t) {
    time_t now = t.os->now();
    struct tm tm;
    localtime_r(&now, &tm);
    // 159 keeps each entry one byte short of the ring width.
    char *e = t.log.entries[t.log.windex];
    snprintf(e, 159, "%4d/%02d/%02d %02d:%02d:%02d %s", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, t.log.log_line);
    if (t.set.debug) fprintf(stderr, "%s\n", e);
    // The ring wraps, overwriting the oldest entry.
    t.log.windex = (t.log.windex + 1) % LOGRING_LINES;
}

void log_show(CoreState &t, Out &out) {
    // Printed from a copy: other threads log meanwhile, and the output may
    // wait for its reader while they must not wait for it.
    char copy[LOGRING_LINES][LOGRING_WIDTH];
    int w;
    uint64_t dropped, dropped_state;
    {
        std::lock_guard<std::mutex> g(t.global_lock);
        memcpy(copy, t.log.entries, sizeof copy);
        w = t.log.windex;
    }
    {
        std::lock_guard<std::mutex> g(t.log.queue.lock);
        dropped = t.log.queue.dropped;
        dropped_state = t.log.queue.dropped_state;
    }
    // Oldest first; the entry at the write index is never shown.
    for (int i = (w + 1) % LOGRING_LINES; i != w; i = (i + 1) % LOGRING_LINES)
        if (copy[i][0] != '\0') out.print("  %s\n", copy[i]);
    // This is the total dropped since start, not only the part still unreported.
    if (dropped != 0) {
        char note[128];
        logq_lost_note(note, sizeof note, dropped, dropped_state);
        out.print("  %s\n", note);
    }
}

} // namespace trv
