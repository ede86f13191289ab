#include "trv/engine/dump.hpp"

#include "trv/common/eventlog.hpp"
#include "trv/common/platform.hpp"
#include "trv/common/threads.hpp"
#include "trv/engine/engine_state.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pcap/pcap.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace trv {

static_assert(MAX_SLOTS <= 32, "a stream per slot in DUMPS");

namespace {

constexpr int SNAPLEN = 65535;
// A record is libpcap's 16-byte header and the frame.
constexpr size_t RECORD_HEAD = 16;
// The savefile header that every new file starts with, and some slack.
constexpr size_t FILE_HEAD = 64;

size_t room(const DUMPSTREAM &d) {
    return DUMPSTREAM::BYTES - static_cast<size_t>(d.head.load(std::memory_order_relaxed) -
                                                   d.tail.load(std::memory_order_acquire));
}

bool mark_room(const DUMPSTREAM &d, uint32_t n) {
    return DUMPSTREAM::MARKS - (d.mark_head.load(std::memory_order_relaxed) -
                                d.mark_tail.load(std::memory_order_acquire)) >=
           n;
}

// Main thread: a change of file at the current end of the stream.
void mark_push(DUMPSTREAM &d, const DUMPMARK &m) {
    uint32_t h = d.mark_head.load(std::memory_order_relaxed);
    DUMPMARK &slot = d.marks[h % DUMPSTREAM::MARKS];
    slot = m;
    slot.pos = d.head.load(std::memory_order_relaxed);
    d.mark_head.store(h + 1, std::memory_order_release);
}

// The stream libpcap writes into: each write lands in the ring, as the
// record is built, with no buffer of the C library in between.
ssize_t stream_write(void *cookie, const char *p, size_t n) {
    auto &d = *static_cast<DUMPSTREAM *>(cookie);
    if (n > room(d)) return 0; // the caller made sure of room; never torn
    uint64_t h = d.head.load(std::memory_order_relaxed);
    size_t at = static_cast<size_t>(h % DUMPSTREAM::BYTES);
    size_t first = std::min(n, DUMPSTREAM::BYTES - at);
    memcpy(d.ring.get() + at, p, first);
    memcpy(d.ring.get(), p + first, n - first);
    d.head.store(h + n, std::memory_order_release);
    return static_cast<ssize_t>(n);
}

int stream_close(void *cookie) {
    auto &d = *static_cast<DUMPSTREAM *>(cookie);
    // The callers wait for room first; this only guards the ring of marks.
    for (int i = 0; i < 1000 && !mark_room(d, 1); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    DUMPMARK m;
    m.kind = DUMP_END;
    mark_push(d, m);
    return 0;
}

// The file "%s/%s.%04d%02d%02d%02d%02d%02d" for `when`; a name already taken
// (two files in one second) gets ".1", ".2", ... behind it, since an
// existing capture is never overwritten. -1 when nothing could be created.
int create_file(const char *base, time_t when) {
    tm lt{};
    localtime_r(&when, &lt);
    char name[700];
    int n = snprintf(name, sizeof name, "%s.%04d%02d%02d%02d%02d%02d", base, lt.tm_year + 1900,
                     lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
    if (n < 0 || static_cast<size_t>(n) >= sizeof name - 8) return -1;
    for (int suffix = 0; suffix < 1000; ++suffix) {
        if (suffix) snprintf(name + n, sizeof name - static_cast<size_t>(n), ".%d", suffix);
        // Captured traffic may carry what its senders wanted kept private.
        int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Dump thread: writes out the bytes before `upto`; without a file they are
// discarded.
void write_out(EngineState &t, DUMPSTREAM &d, uint64_t upto) {
    uint64_t tail = d.tail.load(std::memory_order_relaxed);
    while (tail < upto) {
        size_t at = static_cast<size_t>(tail % DUMPSTREAM::BYTES);
        size_t n = static_cast<size_t>(std::min<uint64_t>(upto - tail, DUMPSTREAM::BYTES - at));
        if (d.fd >= 0) {
            ssize_t w = write(d.fd, d.ring.get() + at, n);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                if (!d.write_error_logged)
                    log_msg(t, 3, "traffic dump: cannot write: %s", strerror(errno));
                d.write_error_logged = true;
            } else {
                n = static_cast<size_t>(w);
            }
        }
        tail += n;
        d.tail.store(tail, std::memory_order_release);
    }
}

// Dump thread: everything queued in one stream; true when there was any.
bool serve_stream(EngineState &t, DUMPSTREAM &d) {
    bool busy = false;
    for (;;) {
        // The head first: a change of file pushed before the bytes behind it
        // is then seen too.
        uint64_t head = d.head.load(std::memory_order_acquire);
        uint32_t mh = d.mark_head.load(std::memory_order_acquire);
        uint32_t mt = d.mark_tail.load(std::memory_order_relaxed);
        if (mt == mh) {
            if (d.tail.load(std::memory_order_relaxed) == head) return busy;
            write_out(t, d, head);
            busy = true;
            continue;
        }
        const DUMPMARK &m = d.marks[mt % DUMPSTREAM::MARKS];
        write_out(t, d, m.pos);
        if (d.fd >= 0) close(d.fd);
        d.fd = -1;
        d.write_error_logged = false;
        if (m.kind == DUMP_USE) {
            d.fd = m.fd;
        } else if (m.kind == DUMP_NEXT) {
            d.fd = create_file(m.base, m.when);
            if (d.fd < 0) {
                log_msg(t, 3, "traffic dump: cannot open a new file %s.*: %s", m.base,
                        strerror(errno));
                d.failed_gen.store(m.gen, std::memory_order_release);
            }
        }
        d.mark_tail.store(mt + 1, std::memory_order_release);
        busy = true;
    }
}

bool serve_all(EngineState &t) {
    bool busy = false;
    for (auto &p : t.ifs.dumps.stream)
        if (DUMPSTREAM *d = p.load(std::memory_order_acquire)) busy |= serve_stream(t, *d);
    return busy;
}

void *dump_thread(void *arg) {
    EngineState &t = *static_cast<EngineState *>(arg);
    // The rings hold seconds of traffic: a look every few milliseconds keeps
    // them far from full without a wake-up per frame.
    for (;;) {
        bool busy = serve_all(t);
        if (!worker_sleep(t, std::chrono::milliseconds(busy ? 0 : 2))) break;
    }
    serve_all(t); // what the last dumps left
    return nullptr;
}

DUMPSTREAM *stream_of(EngineState &t, INTERFACE &s) {
    auto &p = t.ifs.dumps.stream[s.index];
    DUMPSTREAM *d = p.load(std::memory_order_relaxed);
    if (!d) {
        d = new DUMPSTREAM;
        p.store(d, std::memory_order_release);
    }
    return d;
}

// A capture handle and a writer on the slot's stream, writing the savefile
// header; false, and nothing left open, when libpcap refuses.
bool handles_open(INTERFACE &s, DUMPSTREAM &d, bool &device) {
    device = false;
    pcap_t *p = pcap_open_dead(DLT_EN10MB, SNAPLEN);
    if (!p) return false;
    device = true;
    cookie_io_functions_t io{nullptr, stream_write, nullptr, stream_close};
    FILE *f = fopencookie(&d, "w", io);
    if (!f) {
        pcap_close(p);
        return false;
    }
    setvbuf(f, nullptr, _IONBF, 0);
    pcap_dumper_t *w = pcap_dump_fopen(p, f);
    if (!w) {
        fclose(f);
        pcap_close(p);
        return false;
    }
    s.dump_capture = p;
    s.dump_writer = w;
    return true;
}

void handles_close(INTERFACE &s) {
    if (s.dump_writer) {
        pcap_dump_flush(static_cast<pcap_dumper_t *>(s.dump_writer));
        pcap_dump_close(static_cast<pcap_dumper_t *>(s.dump_writer)); // marks the file's end
    }
    if (s.dump_capture) pcap_close(static_cast<pcap_t *>(s.dump_capture));
    s.dump_capture = s.dump_writer = nullptr;
}

// Bounded: the marks drain as fast as the dump thread closes files.
bool wait_mark_room(EngineState &t, DUMPSTREAM &d, uint32_t n) {
    for (int i = 0; i < 1000 && !mark_room(d, n); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (mark_room(d, n)) return true;
    log_msg(t, 3, "traffic dump: the dump thread does not keep up");
    return false;
}

void base_name(char (&base)[600], const INTERFACE &s) {
    snprintf(base, sizeof base, "%s/%s", s.dump_directory, s.name);
}

} // namespace

DumpOpen dump_open(EngineState &t, INTERFACE &s, const char *dir) {
    DUMPSTREAM &d = *stream_of(t, s);
    if (s.dump_writer || s.dump_capture) dump_close(t, s);
    if (!wait_mark_room(t, d, 2)) return DumpOpen::NO_FILE;
    DUMPMARK m;
    m.kind = DUMP_USE;
    snprintf(m.base, sizeof m.base, "%s/%s", dir, s.name);
    // Opened here, not by the dump thread: the command says when it cannot.
    m.fd = create_file(m.base, t.os->now());
    bool device;
    if (m.fd < 0) {
        // The device comes first in the order of the checks.
        pcap_t *p = pcap_open_dead(DLT_EN10MB, SNAPLEN);
        if (!p) return DumpOpen::NO_DEVICE;
        pcap_close(p);
        return DumpOpen::NO_FILE;
    }
    m.gen = ++d.gen;
    mark_push(d, m);
    if (!handles_open(s, d, device)) {
        // The stream switches to the file and ends it at once, empty.
        DUMPMARK end;
        end.kind = DUMP_END;
        mark_push(d, end);
        return device ? DumpOpen::NO_FILE : DumpOpen::NO_DEVICE;
    }
    snprintf(s.dump_directory, sizeof s.dump_directory, "%s", dir);
    s.bytes_dumped = 0;
    if (t.ifs.dumps.thread == 0) t.ifs.dumps.thread = thread_start(t, dump_thread, &t) ? 1 : -1;
    return DumpOpen::OK;
}

void dump_rotate(EngineState &t, INTERFACE &s) {
    DUMPSTREAM *d = t.ifs.dumps.stream[s.index].load(std::memory_order_relaxed);
    if (!d) return;
    // Later, when the ring cannot take the next file's header yet or the
    // dump thread still has files to open and close: the next frame asks again.
    if (room(*d) < FILE_HEAD || !mark_room(*d, 2)) return;
    handles_close(s);
    DUMPMARK m;
    m.kind = DUMP_NEXT;
    m.when = t.os->now();
    m.gen = ++d->gen;
    base_name(m.base, s);
    mark_push(*d, m);
    bool device;
    if (!handles_open(s, *d, device)) {
        log_msg(t, 3, "traffic dump of %s ends: cannot open %s", s.name,
                device ? "the next file" : "a capture handle");
        DUMPMARK end;
        end.kind = DUMP_END;
        mark_push(*d, end);
        return;
    }
    s.bytes_dumped = 0;
}

void dump_write(EngineState &t, INTERFACE &s, const unsigned char *frame, int length, long sec,
                long usec) {
    DUMPSTREAM &d = *t.ifs.dumps.stream[s.index].load(std::memory_order_relaxed);
    if (d.failed_gen.load(std::memory_order_relaxed) == d.gen) {
        // The dump thread could not open the file of the last rotation.
        handles_close(s);
        return;
    }
    if (room(d) < RECORD_HEAD + static_cast<size_t>(length)) {
        ++s.dump_lost; // the frame itself goes on: only its record is missing
        return;
    }
    pcap_pkthdr h{};
    h.ts.tv_sec = sec;
    h.ts.tv_usec = usec;
    // An aggregate may pass the files' snapshot length by a header: its
    // record keeps what fits and says how long it was.
    h.len = static_cast<bpf_u_int32>(length);
    h.caplen = static_cast<bpf_u_int32>(length > SNAPLEN ? SNAPLEN : length);
    pcap_dump(static_cast<u_char *>(s.dump_writer), &h, frame);
    s.bytes_dumped += h.caplen;
    if ((s.bytes_dumped >> 20) >= static_cast<uint64_t>(t.params.get(P_DUMPROTATION)))
        dump_rotate(t, s);
}

void dump_write_now(EngineState &t, INTERFACE &s, const unsigned char *frame, int length) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    dump_write(t, s, frame, length, tv.tv_sec, tv.tv_usec);
}

void dump_close(EngineState &t, INTERFACE &s) {
    DUMPSTREAM *d = t.ifs.dumps.stream[s.index].load(std::memory_order_relaxed);
    if (d) wait_mark_room(t, *d, 1);
    handles_close(s);
}

bool dump_drain(EngineState &t, int ms) {
    for (int waited = 0;; ++waited) {
        bool idle = true;
        for (auto &p : t.ifs.dumps.stream)
            if (DUMPSTREAM *d = p.load(std::memory_order_acquire))
                idle &=
                    d->tail.load() == d->head.load() && d->mark_tail.load() == d->mark_head.load();
        if (idle || t.ifs.dumps.thread != 1) return idle;
        if (waited >= ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void dump_close_all(EngineState &t) {
    for (int i = 0; i < t.ifs.count; ++i)
        if (t.ifs.slots[i].dump_writer) dump_close(t, t.ifs.slots[i]);
    dump_drain(t, 2000);
}

} // namespace trv
