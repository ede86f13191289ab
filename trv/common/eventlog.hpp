// The event log: system log plus a ring of the most recent lines.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace trv {

struct CoreState;
class Out;

constexpr int LOGRING_LINES = 40;
constexpr int LOGRING_WIDTH = 160;

// Lines on their way to the system log. The thread that logs never waits
// for the system log: it queues the line and goes on, and the writer thread
// hands the lines over one by one. When the queue is full the line is
// dropped and counted; the system log is told how many once it takes lines
// again, and `show log` says so too. The ring receives every line either way.
//
// Operators alert on state changes (targets, the gateway, VRRP), so those
// lines have places of their own behind the LOGQUEUE_LINES that every line
// may take: a flood of other lines (frame-triggered ones above all) finds
// the queue full while a state change still gets in. The reserve holds a
// line for every target, the gateway and VRRP changing in one burst with
// the system log stalled; a state change is dropped only when the system
// log has taken nothing for longer than that, and the count says so.
// Waiting for room instead would stop the main loop, which logs them.
constexpr int LOGQUEUE_LINES = 256;
constexpr int LOGQUEUE_RESERVE = 1024 + 64;
// Longer messages reach the system log cut to this many bytes, NUL included.
constexpr int LOGQUEUE_WIDTH = 1024;

struct LOGQUEUELINE {
    int level = 0;
    char text[LOGQUEUE_WIDTH] = {};
};

// Where the writer hands lines over: the system log in the daemon, a
// recorder in tests.
using LogSink = void (*)(int level, const char *text);

struct LOGQUEUE {
    std::mutex lock;
    std::condition_variable wake;
    LOGQUEUELINE lines[LOGQUEUE_LINES + LOGQUEUE_RESERVE];
    unsigned head = 0;               // the oldest queued line
    unsigned count = 0;              // lines queued
    uint64_t taken = 0;              // lines ever taken off by the writer
    uint64_t queued = 0;             // lines ever queued
    uint64_t dropped = 0;            // lines the queue had no room for, ever
    uint64_t dropped_state = 0;      // of those, state changes
    uint64_t unreported = 0;         // of the dropped, the ones the sink was not told of yet
    uint64_t unreported_state = 0;   // of those, state changes
    uint64_t report_at = 0;          // tell the sink once `taken` reaches this
    bool busy = false;               // the writer is handing a line over
    std::atomic<bool> writer{false}; // a writer thread takes the lines
    LogSink sink = nullptr;          // nullptr: the system log
};

// Log lines that a received frame can trigger, each limited on its own.
enum LogKind {
    LOGK_VIP_CONFLICT,  // another host answers ARP for one of our addresses
    LOGK_MAC_CROWD,     // too many learned MAC addresses
    LOGK_MAC_MOVE,      // a MAC address moves between interfaces
    LOGK_MAC_MUTED,     // no more lines about a MAC address's moves
    LOGK_RECEIVE_ERROR, // a socket reports an error on receive
    LOGK_SESSIONS_FULL, // the session table makes room for a new session
    LOGK_KINDS
};

// Each kind keeps the second and the count of held-back lines per source in
// a table of slots. Where an outsider picks the source (the forged MAC of a
// frame), the sources share LOGLIMIT_SOURCES slots, so that varying it still
// gets at most that many lines a second of the kind through. Where the source
// is one of ours (a target's number, an own address) every source has a slot
// of its own, up to LOGLIMIT_SLOTS: a hundred targets that go down in one
// second make a hundred lines.
constexpr int LOGLIMIT_SOURCES = 16;
constexpr int LOGLIMIT_SLOTS = 1024;

struct LOGLIMITSLOT {
    bool used = false;
    unsigned second = 0;     // when the slot last let a line through
    uint32_t suppressed = 0; // held back since then
};

struct LOGLIMITS {
    LOGLIMITSLOT slots[LOGK_KINDS][LOGLIMIT_SLOTS];
};

struct LOGRING {
    char entries[LOGRING_LINES][LOGRING_WIDTH] = {};
    int windex = 0;
    char log_line[128] = {};
    char message[LOGQUEUE_WIDTH] = {}; // the whole message, under global_lock
    bool use_syslog = true;
    LOGQUEUE queue;
    LOGLIMITS limits;
};

void log_msg(CoreState &t, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// log_msg for a state change operators alert on (a target, the gateway or
// VRRP going up, down, master or backup): never limited, and queued in the
// reserve when the shared places are taken.
void log_state(CoreState &t, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void log_append(CoreState &t); // caller holds global_lock
void log_show(CoreState &t, Out &out);

// The source of a limited line made from an address or a MAC.
inline uint32_t log_source(const uint8_t *bytes, int n) {
    uint32_t h = 2166136261u;
    for (int i = 0; i < n; ++i) h = (h ^ bytes[i]) * 16777619u;
    return h;
}

// log_msg for a line that a received frame can trigger: written at most
// once a second per kind and source; the next line written says how many
// were held back: "... (N similar messages suppressed)". Costs no
// formatting when the line is held back.
void log_limited(CoreState &t, LogKind kind, uint32_t source, int level, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

// Whether a line of `kind` from `source` may be written in second `now`.
// When it may, `suppressed` receives how many lines its slot held back since
// it last let one through.
bool log_limit_pass(LOGLIMITS &l, LogKind kind, uint32_t source, unsigned now,
                    uint32_t &suppressed);

// The queue alone, for the writer and for tests. Push never waits: false
// when the queue has no room for the line (it is counted as dropped); a
// `state` line may take the reserve. Take hands out the oldest line, and in
// `lost` how many dropped lines to report before it (0 for none), in
// `lost_state` how many of those were state changes; false when there is
// neither.
bool logq_push(LOGQUEUE &q, int level, const char *text, bool state = false);
bool logq_take(LOGQUEUE &q, LOGQUEUELINE &line, bool &have_line, uint64_t &lost,
               uint64_t &lost_state);
// The line that tells the system log (and `show log`) of dropped lines.
void logq_lost_note(char *buf, size_t size, uint64_t lost, uint64_t lost_state);

// Starts the writer thread: from then on no logging thread waits for the
// system log. Before it (start-up, and processes that never start it) lines
// go to the system log directly. Call after the daemon has detached.
void log_writer_start(CoreState &t);
// Gives the writer at most `ms` milliseconds to hand over what is queued:
// on the way out, so that the last lines reach the system log.
void log_flush(CoreState &t, int ms);

} // namespace trv
