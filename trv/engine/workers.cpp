/*
 * Runs the data path on extra worker threads beside the main thread. Each worker owns its own
 * EngineState, a copy of what the main record's data path reads, and its own sockets joined to
 * per-interface packet fanout groups whose classic BPF program picks the member for each frame.
 * The main thread changes a worker's copy only while that worker is parked (WorkersParked),
 * through copy_into. Workers report back through a notes queue the main thread drains with
 * take_note, and the main thread hands sessions and NAT entries to their owning worker through an
 * orders queue. Counters of ended workers are folded into the main record's sums, so totals never
 * go back.
 */
#include "trv/engine/workers.hpp"

#include "trv/common/clock.hpp"
#include "trv/common/eventlog.hpp"
#include "trv/config/records.hpp"
#include "trv/engine/arp.hpp"
#include "trv/engine/arphash.hpp"
#include "trv/engine/dispatch.hpp"
#include "trv/engine/interfaces.hpp"
#include "trv/engine/machash.hpp"
#include "trv/engine/maglev.hpp"
#include "trv/engine/nat.hpp"
#include "trv/engine/packet_ring.hpp"
#include "trv/engine/registry.hpp"
#include "trv/engine/sessions.hpp"
#include "trv/engine/steer.hpp"
#include "trv/engine/virtual_servers.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef PACKET_FANOUT_FLAG_IGNORE_OUTGOING
// Headers without this flag get its value here; it keeps frames the host itself sends out of the
// group's members.
#define PACKET_FANOUT_FLAG_IGNORE_OUTGOING 0x4000
#endif

namespace trv {

namespace {

// How many frames each serve call on one socket may take in a worker's turn.
constexpr int BATCH = 64;
// As the main loop: a worker that just moved frames watches its rings this
// long before it sleeps, since the next frame of a conversation is near.
constexpr long SPIN_NS = 30000;

uint32_t get32be(const IP4ADDR &a) {
    return static_cast<uint32_t>(a.b[0]) << 24 | static_cast<uint32_t>(a.b[1]) << 16 |
           static_cast<uint32_t>(a.b[2]) << 8 | a.b[3];
}

// ---- The worker's own loop --------------------------------------------------

struct WATCH {
    // A slot with a long socket has two entries, the long one directly before the ordinary one;
    // the wake-up eventfd is always the last entry.
    std::vector<pollfd> fds; // the slots' sockets, then the wake-up
    // For each entry of fds except the last: the interface slot it belongs to.
    std::vector<int> slot_of;
    // For each entry of fds except the last: 1 when the entry is the slot's long_fd.
    std::vector<char> long_of;
    // Only the long sockets, polled alone while spinning, since if_pending looks only at a slot's
    // ordinary socket.
    std::vector<pollfd> long_fds;
};

// Rebuilt from the worker's own interface table; only network slots with an open socket are
// watched.
void watch_list(const WORKER &w, WATCH &ws) {
    ws.fds.clear();
    ws.slot_of.clear();
    ws.long_of.clear();
    ws.long_fds.clear();
    const IFTABLE &ifs = w.e.ifs;
    for (int i = 0; i < ifs.count; ++i) {
        const INTERFACE &s = ifs.slots[i];
        if (s.kind != IF_NETWORK || s.fd < 0) continue;
        if (s.long_fd >= 0) {
            ws.fds.push_back(pollfd{s.long_fd, POLLIN, 0});
            ws.slot_of.push_back(i);
            ws.long_of.push_back(1);
            ws.long_fds.push_back(pollfd{s.long_fd, POLLIN, 0});
        }
        ws.fds.push_back(pollfd{s.fd, POLLIN, 0});
        ws.slot_of.push_back(i);
        ws.long_of.push_back(0);
    }
    ws.fds.push_back(pollfd{w.wake_fd, POLLIN, 0});
}

// Slots with two entries are asked twice; that does not change the answer.
bool any_pending(const EngineState &e, const WATCH &ws) {
    for (int i : ws.slot_of)
        if (if_pending(e.ifs.slots[i])) return true;
    return false;
}

// True as soon as a ring holds frames or a park is asked; false once SPIN_NS (30 µs) has passed
// without either.
bool spin_for_frames(const EngineState &e, WATCH &ws, const WORKER &w) {
    timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int spins = 0;; ++spins) {
        if (any_pending(e, ws) || w.park_asked.load(std::memory_order_relaxed)) return true;
        // Only every 64th pass polls the long sockets and reads the clock, which keeps the system
        // calls rare.
        if ((spins & 63) != 0) continue;
        if (!ws.long_fds.empty() && poll(ws.long_fds.data(), ws.long_fds.size(), 0) > 0)
            return true;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) > SPIN_NS)
            return false;
    }
}

// Waits while the main thread works on this record; false when the worker
// is to end.
bool park(WORKER &w) {
    // The flag and the notify let the WorkersParked constructor, which waits on the same condition
    // variable, see that this worker has stopped.
    std::unique_lock<std::mutex> g(w.lock);
    w.parked = true;
    w.cv.notify_all();
    // Held here until the main thread clears park_asked (WorkersParked's destructor) or sets stop
    // (workers_end).
    w.cv.wait(g, [&] { return w.stop || !w.park_asked.load(std::memory_order_acquire); });
    w.parked = false;
    return !w.stop;
}

void nat_table_put(EngineState &e, int table, const WORKERNOTE &n) {
    // 0 is TCP, 1 UDP, anything else ICMP, the same numbering note_nat writes.
    NATTABLE &k = table == 0 ? e.nat_tcp : table == 1 ? e.nat_udp : e.nat_icmp;
    nat_put(e, k, n.addr, n.port, n.oport);
}

// Gets the worker out of its wait for frames.
void wake(WORKER &w) {
    // Writing 1 raises the eventfd's counter, which makes the worker's poll return; worker_loop
    // reads it back to zero.
    uint64_t one = 1;
    if (write(w.wake_fd, &one, sizeof one) < 0) {
        // Only at the eventfd's limit: the worker is awake anyway.
    }
}

// An order waits for the worker's next turn, which an idle worker takes
// when woken.
void order(WORKER &w, const WORKERNOTE &n) {
    // The worker is woken only when the queue took the note.
    if (w.orders.push(n)) wake(w);
}

// Applied on the worker's own tables. A session order also counts the session on its target here,
// since the worker is the one that keeps it.
void take_orders(WORKER &w) {
    WORKERNOTE n;
    while (w.orders.pop(n)) {
        if (n.kind == NoteKind::SESSION) {
            st_insert(w.e, w.e.sessions, n.addr, n.port, n.server, n.target, n.timeout);
            w.e.trun[n.target].sessions.add(1);
        } else if (n.kind == NoteKind::NAT)
            nat_table_put(w.e, n.table, n);
    }
}

// The expiry scans the main thread's tick runs over its own tables.
void worker_tick(EngineState &e, unsigned &last) {
    // The worker's clock moves only when copy_into copies it, so the scans run at most once per
    // sync that advanced it. Each run does P_SESSIONSCAN session steps and P_NATSCAN steps on each
    // of the three NAT tables.
    unsigned now = uptime_peek(e);
    if (now == last) return;
    last = now;
    for (int i = e.params.get(P_SESSIONSCAN); i > 0; --i) st_scan_step(e, e.sessions);
    for (int i = e.params.get(P_NATSCAN); i > 0; --i) {
        nat_scan_step(e, e.nat_tcp);
        nat_scan_step(e, e.nat_udp);
        nat_scan_step(e, e.nat_icmp);
    }
}

// Each turn: park if asked, apply orders, run the expiry scans, wait for frames, serve every
// readable slot, then flush what was queued.
void worker_loop(WORKER &w) {
    EngineState &e = w.e;
    WATCH ws;
    watch_list(w, ws);
    bool busy = false;
    unsigned last_tick = uptime_peek(e);
    for (;;) {
        if (w.park_asked.load(std::memory_order_acquire)) {
            if (!park(w)) return;
            watch_list(w, ws); // the main thread may have given it other sockets
        }
        take_orders(w);
        worker_tick(e, last_tick);
        // With frames already in a ring, or seen while spinning after a busy turn, poll must not
        // block. Otherwise it sleeps up to 1000 ms or until woken.
        bool backlog = any_pending(e, ws) || (busy && spin_for_frames(e, ws, w));
        busy = false;
        // A park asked during the spin is taken at once instead of after the poll.
        if (w.park_asked.load(std::memory_order_acquire)) continue;
        int rc = poll(ws.fds.data(), ws.fds.size(), backlog ? 0 : 1000);
        // The wake-up entry is last. Reading it resets the eventfd's counter, so the next poll can
        // block again.
        if (rc > 0 && ws.fds.back().revents) {
            uint64_t v;
            // A failed read other than an empty counter skips the serving and starts the turn
            // over.
            if (read(w.wake_fd, &v, sizeof v) < 0 && errno != EAGAIN) continue;
        }
        // k + 1 < size leaves out the wake-up entry.
        for (size_t k = 0; k + 1 < ws.fds.size(); ++k) {
            int i = ws.slot_of[k];
            const INTERFACE &s = e.ifs.slots[i];
            bool readable = rc > 0 && (ws.fds[k].revents & (POLLIN | POLLERR | POLLHUP));
            // A long socket is served only when poll reported it. An ordinary slot is served also
            // when its ring already holds frames, which matters when poll ran with timeout 0 and
            // reported nothing.
            if (ws.long_of[k] ? !readable : (!readable && !if_pending(s))) continue;
            int n = ws.long_of[k] ? if_serve_long(e, i, BATCH) : if_serve(e, i, BATCH);
            if (n > 0) busy = true;
        }
        // Once per turn, after every slot was served.
        if_flush(e);
    }
}

// ---- What a worker's record says to the main thread -------------------------

WORKERNOTE session_note(const IP4ADDR &client, be16 cport, int server, int target, int timeout) {
    WORKERNOTE n;
    n.kind = NoteKind::SESSION;
    n.addr = client;
    n.port = cport;
    n.server = server;
    n.target = target;
    n.timeout = timeout;
    return n;
}

// Installed as a worker's session_sync hook by worker_make, so a session the worker makes goes to
// the main thread as a note.
void note_session(EngineState &e, const IP4ADDR &client, be16 cport, int server, int target,
                  int stimeout) {
    worker_note(e, session_note(client, cport, server, target, stimeout));
}

// The table is named by comparing addresses with the worker's own tables: 0 TCP, 1 UDP, 2 for any
// other; `table` must be one of e's own.
void note_nat(EngineState &e, const NATTABLE &table, const IP4ADDR &iaddr, be16 iport, be16 oport) {
    WORKERNOTE n;
    n.kind = NoteKind::NAT;
    n.table = &table == &e.nat_tcp ? 0 : &table == &e.nat_udp ? 1 : 2;
    n.addr = iaddr;
    n.port = iport;
    n.oport = oport;
    worker_note(e, n);
}

// Runs on the main thread for a worker's note. CLIENT, ASK and MAC change the main record's ARP
// and MAC tables. SESSION and NAT only go to the main record's own sync hooks when set; they are
// not put into its tables here.
void take_note(EngineState &t, const WORKERNOTE &n) {
    switch (n.kind) {
    case NoteKind::CLIENT:
        learn_client(t, n.addr, n.mac.b);
        break;
    case NoteKind::ASK:
        arp_neighbour(t, n.addr);
        break;
    case NoteKind::MAC:
        mh_insert(t, t.mac, n.mac, n.slot);
        break;
    case NoteKind::SESSION:
        if (t.hooks.session_sync)
            t.hooks.session_sync(t, n.addr, n.port, n.server, n.target, n.timeout);
        break;
    case NoteKind::NAT:
        if (t.hooks.nat_sync) {
            const NATTABLE &k = n.table == 0 ? t.nat_tcp : n.table == 1 ? t.nat_udp : t.nat_icmp;
            t.hooks.nat_sync(t, k, n.addr, n.port, n.oport);
        }
        break;
    }
}

// ---- The copies ------------------------------------------------------------

// Everything of the main thread's record that a worker's data path reads;
// the worker is parked or not started.
void copy_into(EngineState &w, EngineState &t) {
    // Parameters are stored value by value into the worker's atomic rows.
    for (int i = 0; i < PARAM_COUNT; ++i)
        w.params.rows[i].current.store(t.params.get(static_cast<ParamId>(i)),
                                       std::memory_order_relaxed);
    w.cfg = t.cfg;
    w.vrrp = t.vrrp;
    w.set.debug = t.set.debug;
    w.gateway_status = t.gateway_status;
    w.l2switch = t.l2switch;
    // Runs from 0 to MAX_TARGETS inclusive, so index 0 is copied too.
    for (int n = 0; n <= MAX_TARGETS; ++n) {
        w.trun[n].status = t.trun[n].status;
        w.trun[n].agent_value = t.trun[n].agent_value;
        // The samples the bandwidth methods measure from, taken by the tick.
        std::copy(std::begin(t.trun[n].bw_ring), std::end(t.trun[n].bw_ring),
                  std::begin(w.trun[n].bw_ring));
        w.trun[n].bw_pos = t.trun[n].bw_pos;
    }
    for (int n = 0; n <= MAX_SERVERS; ++n) maglev_mirror(w.srun[n], t.srun[n]);
    ir_mirror(w, w.server_registry, t.server_registry);
    ir_mirror(w, w.target_registry, t.target_registry);
    nh_mirror(w, w.nat_in, t.nat_in);
    nh_mirror(w, w.nat_out, t.nat_out);
    ah_mirror(w, w.arp, t.arp);
    mh_mirror(w, w.ownmac, t.ownmac);
    mh_mirror(w, w.mac, t.mac);
    // The only place a worker's clock moves; worker_tick scans when it changes.
    w.uptime.counter.store(uptime_peek(t), std::memory_order_relaxed);
    w.last_tick = t.last_tick;
}

// Whether the copies miss something the main thread changed since the last
// sync; worker 1's copy stands for all, every worker is synced at once.
bool copies_stale(const EngineState &t) {
    // Without workers nothing can be stale.
    if (t.wk.list.empty()) return false;
    const EngineState &w = t.wk.list.front()->e;
    // Only these fields, the ARP edit count and sync_wanted are compared; any other change reaches
    // the workers only when sync_wanted is set.
    if (t.wk.sync_wanted || t.arp.edits != t.wk.synced_arp_edits || t.vrrp.state != w.vrrp.state ||
        t.gateway_status != w.gateway_status)
        return true;
    // Index 0 is copied by copy_into but not compared here.
    for (int n = 1; n <= MAX_TARGETS; ++n)
        if (t.trun[n].status != w.trun[n].status || t.trun[n].agent_value != w.trun[n].agent_value)
            return true;
    return false;
}

// ---- Fanout groups ---------------------------------------------------------

// Joins `fd` to group `id` (0: a new group, whose number is returned in id).
bool fanout_join(int fd, int &id) {
    // Outgoing frames are always ignored. Asking with id 0 adds the unique-id flag, so the kernel
    // picks an unused group number.
    int flags = PACKET_FANOUT_FLAG_IGNORE_OUTGOING | (id == 0 ? PACKET_FANOUT_FLAG_UNIQUEID : 0);
    // The low 16 bits hold the group id; the mode and the flags share the upper half.
    int arg = (id & 0xffff) | (PACKET_FANOUT_CBPF << 16) | (flags << 16);
    if (setsockopt(fd, SOL_PACKET, PACKET_FANOUT, &arg, sizeof arg) != 0) return false;
    if (id == 0) {
        int got = 0;
        socklen_t len = sizeof got;
        if (getsockopt(fd, SOL_PACKET, PACKET_FANOUT, &got, &len) != 0) return false;
        // The option read back holds the group id the kernel gave in its low 16 bits.
        id = got & 0xffff;
    }
    return true;
}

// Sets the fanout group's program, which chooses the member that gets each frame. The cast is
// needed because sock_fprog holds a non-const pointer.
bool program_set(int fd, const std::vector<sock_filter> &program) {
    sock_fprog p{static_cast<unsigned short>(program.size()),
                 const_cast<sock_filter *>(program.data())};
    return setsockopt(fd, SOL_PACKET, PACKET_FANOUT_DATA, &p, sizeof p) == 0;
}

// The program for the configuration and worker count now; false, and why,
// when there is none.
bool program_make(const EngineState &t, int workers, std::vector<sock_filter> &program,
                  std::string &why) {
    // A plugin is a child of the main thread's, asked over its pipes.
    for (int n = 1; n <= MAX_SERVERS; ++n)
        if (t.cfg.servers[n].registered && t.cfg.servers[n].plugin[0]) {
            why = "server " + std::to_string(n) + " asks a selection plugin";
            return false;
        }
    // The plan uses the worker count and P_HASHSEED. If either steer_plan or steer_build fails, it
    // fills `why`.
    STEERPLAN plan;
    plan.workers = workers;
    plan.seed = static_cast<uint32_t>(t.params.get(P_HASHSEED));
    return steer_plan(t.cfg, plan, why) && steer_build(plan, program, why);
}

// Slot `i`'s groups formed anew: the main thread's sockets first, then each
// worker's, in worker order, since the kernel picks a member by its place.
// Workers are parked or not started.
void groups_form(EngineState &t, int i) {
    // Every worker's socket on the slot is released first, so the slot is left unjoined (-1) on
    // every early return below.
    INTERFACE &m = t.ifs.slots[i];
    for (auto &w : t.wk.list)
        if (w->e.ifs.slots[i].kind != IF_FREE) if_release(w->e, i);
    t.wk.joined[i][0] = t.wk.joined[i][1] = -1;
    // No group for a slot that is not a network, has no socket, or runs on a single thread.
    if (m.kind != IF_NETWORK || m.fd < 0 || t.wk.count < 2) return;
    int id = 0, long_id = 0;
    // The main thread's socket joins first with id 0 and creates the group. If that or the program
    // fails, workers get no socket on this slot.
    if (!fanout_join(m.fd, id) || !program_set(m.fd, t.wk.program)) {
        log_msg(t, 3, "interface %s: cannot form the workers' fanout group: %s", m.name,
                strerror(errno));
        return;
    }
    // The long socket gets a group of its own. If it cannot be formed, long_id becomes -1 and the
    // workers' long sockets are closed below.
    if (m.long_fd >= 0 &&
        (!fanout_join(m.long_fd, long_id) || !program_set(m.long_fd, t.wk.program)))
        long_id = -1;
    for (auto &w : t.wk.list) {
        // A worker's own socket on the same slot, by the interface's name.
        INTERFACE *s = if_attach_at(w->e, i, m.name);
        if (!s) {
            log_msg(t, 3, "interface %s: worker %d has no socket on it", m.name, w->index);
            continue;
        }
        if (!fanout_join(s->fd, id))
            log_msg(t, 3, "interface %s: worker %d cannot join the fanout group: %s", m.name,
                    w->index, strerror(errno));
        // Aggregates come through the main thread's socket for them alone,
        // or not at all: a worker's socket outside the group would take
        // every one of them.
        if (s->long_fd >= 0 && (long_id <= 0 || !fanout_join(s->long_fd, long_id))) {
            close(s->long_fd);
            s->long_fd = -1;
        }
    }
    // Later compared with the slot's current socket by workers_relink and workers_sync to see
    // whether the group still stands.
    t.wk.joined[i][0] = m.fd;
    t.wk.joined[i][1] = m.long_fd;
}

// ---- Starting and ending ---------------------------------------------------

void workers_end(std::vector<std::unique_ptr<WORKER>> &list) {
    // The first pass tells every worker to stop before the second pass joins any, so they wind
    // down together. Rings are drained and sockets released only after the thread has ended.
    for (auto &w : list) {
        {
            std::lock_guard<std::mutex> g(w->lock);
            w->stop = true;
            // The worker looks at this between two batches, then ends.
            w->park_asked.store(true, std::memory_order_release);
        }
        w->cv.notify_all();
        wake(*w);
    }
    for (auto &w : list) {
        if (w->thread.joinable()) w->thread.join();
        for (int i = 0; i < w->e.ifs.count; ++i)
            if (w->e.ifs.slots[i].kind == IF_NETWORK) {
                ring_drain(w->e.ifs.slots[i]);
                if_release(w->e, i);
            }
        close(w->wake_fd);
    }
    // An empty list makes later folds and syncs treat the engine as single-threaded.
    list.clear();
}

// Logs go to the main record. The clock's start and owner are shared, and the sync hooks turn
// sessions and NAT entries into notes. Returns null when the eventfd cannot be made, with errno
// set.
std::unique_ptr<WORKER> worker_make(EngineState &t, int index, int count) {
    auto w = std::make_unique<WORKER>(t.os);
    w->index = index;
    EngineState &e = w->e;
    e.log_to = &t;
    e.set = t.set;
    e.wk.index = index;
    e.wk.count = count;
    e.wk.self = w.get();
    // The clock is the main thread's: it advances the copy at every sync,
    // so that a worker only reads it.
    e.uptime.start = t.uptime.start;
    e.uptime.owner.store(t.uptime.owner.load());
    e.hooks.session_sync = note_session;
    e.hooks.nat_sync = note_nat;
    engine_tables_create(e);
    // Non-blocking: wake never waits, and an empty counter reads as EAGAIN.
    w->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w->wake_fd < 0) return nullptr;
    return w;
}

// The main record's peers are all workers. Each worker's peers are the main record first, then the
// other workers; target_bytes_all relies on that order.
void peers_set(EngineState &t) {
    t.wk.peers.clear();
    for (auto &w : t.wk.list) t.wk.peers.push_back(&w->e);
    for (auto &w : t.wk.list) {
        w->e.wk.peers.clear();
        w->e.wk.peers.push_back(&t);
        for (auto &o : t.wk.list)
            if (o != w) w->e.wk.peers.push_back(&o->e);
    }
}

} // namespace

WORKERSET::WORKERSET() {
    // -1 in both columns marks a slot without a fanout group.
    for (auto &j : joined) j[0] = j[1] = -1;
}

WORKERSET::~WORKERSET() {
    // Runs as the main record goes; what the workers read of it is still whole.
    workers_end(list);
}

void engine_tables_create(EngineState &t) {
    mh_create(t, t.mac);
    mh_create(t, t.ownmac);
    ah_create(t, t.arp);
    ir_create(t, t.server_registry);
    ir_create(t, t.target_registry);
    nat_create_tables(t);
    st_create(t, t.sessions);
}

// False on the main record, which has no WORKER of its own, and when the notes queue did not take
// the note.
bool worker_note(EngineState &t, const WORKERNOTE &n) {
    return t.wk.self && t.wk.self->notes.push(n);
}

// All workers are asked before any is waited for. A worker whose thread never started counts as
// parked, so the wait cannot hang on it.
WorkersParked::WorkersParked(EngineState &t) : t_(t) {
    for (auto &w : t.wk.list) {
        w->park_asked.store(true, std::memory_order_release);
        wake(*w);
    }
    for (auto &w : t.wk.list) {
        std::unique_lock<std::mutex> g(w->lock);
        w->cv.wait(g, [&] { return w->parked || !w->thread.joinable(); });
    }
}

WorkersParked::~WorkersParked() {
    for (auto &w : t_.wk.list) {
        {
            std::lock_guard<std::mutex> g(w->lock);
            // Cleared under the lock, so that park's wait sees the change when notified.
            w->park_asked.store(false, std::memory_order_release);
        }
        w->cv.notify_all();
    }
}

namespace {
// Logged only when the reason differs from the last one, so a repeated refusal is written once.
void refuse(EngineState &t, int n, const std::string &why) {
    if (why != t.wk.refused)
        log_msg(t, 3, "cannot run %d workers: %s; the main thread forwards alone", n, why.c_str());
    t.wk.refused = why;
}

bool workers_run(EngineState &t, int n, std::vector<sock_filter> program);
void fold_into(FOLDED &into, const FOLDED *base, const std::vector<const EngineState *> &from,
               bool gauges);
std::vector<const EngineState *> worker_records(const EngineState &t);
} // namespace

// n is clamped to 1..MAX_WORKERS, so 0 asks for one thread. The main thread is worker 0, so n
// threads means n - 1 records in the list.
bool workers_set(EngineState &t, int n) {
    n = std::clamp(n, 1, MAX_WORKERS);
    if (n == t.wk.count && static_cast<int>(t.wk.list.size()) == n - 1) return true;
    std::vector<sock_filter> program;
    std::string why;
    // With no program, the engine falls back to the main thread alone and returns false.
    if (n > 1 && !program_make(t, n, program, why)) {
        refuse(t, n, why);
        if (t.wk.count > 1) workers_run(t, 1, {});
        return false;
    }
    // A later refusal for the same reason is then logged again.
    t.wk.refused.clear();
    return workers_run(t, n, std::move(program));
}

namespace {
bool workers_run(EngineState &t, int n, std::vector<sock_filter> program) {
    // Notes the workers left are applied before they end.
    workers_drain(t);
    // Counters never go back: what the workers counted stays in the sums.
    if (!t.wk.list.empty()) {
        // gone = gone + the workers' counters, gauges left out, before the workers go.
        fold_into(*t.wk.gone, t.wk.gone.get(), worker_records(t), false);
        workers_end(t.wk.list);
        // The list is empty now, so folded becomes just gone, with zero gauges.
        workers_fold(t);
    }
    // A socket never leaves its fanout group: the main thread's sockets
    // are made anew.
    if (t.wk.count > 1)
        for (int i = 0; i < t.ifs.count; ++i)
            if (t.ifs.slots[i].kind == IF_NETWORK && t.wk.joined[i][0] >= 0) if_renew(t, i);
    // From here until the workers are made, the record describes a single thread, which is also
    // what a failed start leaves.
    for (auto &j : t.wk.joined) j[0] = j[1] = -1;
    t.wk.count = 1;
    t.wk.program.clear();
    t.wk.peers.clear();
    if (n == 1) {
        log_msg(t, 5, "data path on 1 worker");
        return true;
    }
    // Workers are numbered 1..n-1, in the order the fanout groups take their sockets.
    for (int k = 1; k < n; ++k) {
        std::unique_ptr<WORKER> w = worker_make(t, k, n);
        if (!w) {
            log_msg(t, 3, "cannot start worker %d: %s", k, strerror(errno));
            // Those already made are ended; count stays 1.
            workers_end(t.wk.list);
            return false;
        }
        t.wk.list.push_back(std::move(w));
    }
    t.wk.count = n;
    t.wk.program = std::move(program);
    peers_set(t);
    // The copies and the groups are set before any thread starts, so no worker runs on a half-made
    // record.
    for (auto &w : t.wk.list) copy_into(w->e, t);
    t.wk.synced_arp_edits = t.arp.edits;
    t.wk.sync_wanted = false;
    for (int i = 0; i < t.ifs.count; ++i) groups_form(t, i);
    for (auto &w : t.wk.list) {
        WORKER *p = w.get();
        try {
            // The lambda holds a raw pointer; the unique_ptr in the list keeps the WORKER at one
            // address.
            w->thread = std::thread([p] { worker_loop(*p); });
        } catch (const std::system_error &) {
            // The worker stays in the list with an unjoinable thread, and the call still returns
            // true.
            log_msg(t, 3, "cannot start worker %d", w->index);
        }
    }
    log_msg(t, 5, "data path on %d workers", n);
    return true;
}
} // namespace

// Only slots whose main socket differs from the one their group was formed with are formed again,
// and workers are parked only when there is one.
void workers_relink(EngineState &t) {
    if (t.wk.count < 2) return;
    bool changed = false;
    for (int i = 0; i < MAX_SLOTS; ++i) {
        const INTERFACE &m = t.ifs.slots[i];
        // A slot that is no longer a network reads as -1, so a group on it no longer matches.
        int fd = m.kind == IF_NETWORK ? m.fd : -1;
        if (fd != t.wk.joined[i][0]) changed = true;
    }
    if (!changed) return;
    WorkersParked parked(t);
    for (int i = 0; i < MAX_SLOTS; ++i) {
        const INTERFACE &m = t.ifs.slots[i];
        int fd = m.kind == IF_NETWORK ? m.fd : -1;
        if (fd != t.wk.joined[i][0]) groups_form(t, i);
    }
}

// At most 4096 notes per worker each call, so one busy worker cannot hold the main thread.
void workers_drain(EngineState &t) {
    WORKERNOTE n;
    for (auto &w : t.wk.list)
        for (int k = 0; k < 4096 && w->notes.pop(n); ++k) take_note(t, n);
}

void workers_sync(EngineState &t) {
    if (t.wk.list.empty()) return;
    std::vector<sock_filter> program;
    std::string why;
    // The program is built again first, since the configuration may have changed how frames must
    // be steered.
    if (!program_make(t, t.wk.count, program, why)) {
        // A change made the configuration one that cannot be steered.
        refuse(t, t.wk.count, why);
        workers_run(t, 1, {});
        return;
    }
    WorkersParked parked(t);
    workers_drain(t);
    for (auto &w : t.wk.list) copy_into(w->e, t);
    // The program is installed again only when its instructions differ byte for byte.
    if (program.size() != t.wk.program.size() ||
        memcmp(program.data(), t.wk.program.data(), program.size() * sizeof(sock_filter)) != 0) {
        t.wk.program = std::move(program);
        for (int i = 0; i < MAX_SLOTS; ++i) {
            const INTERFACE &m = t.ifs.slots[i];
            // Only slots whose group was formed with the main socket they hold now.
            if (t.wk.joined[i][0] < 0 || m.fd != t.wk.joined[i][0]) continue;
            program_set(m.fd, t.wk.program);
            if (m.long_fd >= 0) program_set(m.long_fd, t.wk.program);
        }
    }
    // copies_stale compares with these, so it reports nothing until the next change.
    t.wk.synced_arp_edits = t.arp.edits;
    t.wk.sync_wanted = false;
    ++t.wk.syncs;
}

void workers_sync_if_changed(EngineState &t) {
    if (copies_stale(t)) workers_sync(t);
}

void workers_take_session(EngineState &t, const IP4ADDR &client, be16 cport, int server, int target,
                          int timeout) {
    // Owner 0 is the main thread. It keeps the session when it runs alone or when the server
    // number is out of range.
    int owner = 0;
    if (t.wk.count > 1 && server >= 1 && server <= MAX_SERVERS) {
        const SERVER &s = t.cfg.servers[server];
        bool with_port = s.portrel && cport != 0;
        // The same hash the steering uses. For example, a hash of 7 with 3 threads gives 7 % 3 =
        // 1, so worker 1, kept at list index 0.
        owner = static_cast<int>(steer_hash(get32be(client), with_port, ntohs(cport),
                                            static_cast<uint32_t>(t.params.get(P_HASHSEED))) %
                                 static_cast<uint32_t>(t.wk.count));
    }
    if (owner == 0) {
        // As when serving a client: a session the table holds already
        // leaves its old target's count, and the new target counts it.
        st_insert(t, t.sessions, client, cport, server, target, timeout);
        t.trun[target].sessions.add(1);
        return;
    }
    order(*t.wk.list[static_cast<size_t>(owner - 1)],
          session_note(client, cport, server, target, timeout));
}

void workers_take_nat(EngineState &t, int table, const IP4ADDR &iaddr, be16 iport, be16 oport) {
    // NAT entries are owned by their outside port, as steer_nat_port_owner divides the ports among
    // the threads.
    int owner = steer_nat_port_owner(ntohs(oport), t.wk.count);
    WORKERNOTE n;
    n.kind = NoteKind::NAT;
    n.table = static_cast<uint8_t>(table);
    n.addr = iaddr;
    n.port = iport;
    n.oport = oport;
    if (owner == 0)
        nat_table_put(t, table, n);
    else
        order(*t.wk.list[static_cast<size_t>(owner - 1)], n);
}

// Works from the main record and from a worker's: either way the peers are every other live
// record.
void target_bytes_all(const EngineState &t, int n, uint64_t &sent, uint64_t &received) {
    sent = t.trun[n].bsent.get();
    received = t.trun[n].brcvd.get();
    for (const EngineState *p : t.wk.peers) {
        sent += p->trun[n].bsent.get();
        received += p->trun[n].brcvd.get();
    }
    // Workers that ended left their bytes with the main thread's record,
    // a worker's first peer.
    const EngineState &m = t.wk.self ? *t.wk.peers.front() : t;
    sent += m.wk.gone->bsent[n].get();
    received += m.wk.gone->brcvd[n].get();
}

// Ended workers' sessions are not added, since the fold keeps no gauges for them in gone.
uint32_t target_sessions_all(const EngineState &t, int n) {
    uint32_t sum = t.trun[n].sessions.get();
    for (const EngineState *p : t.wk.peers) sum += p->trun[n].sessions.get();
    return sum;
}

namespace {
// `into` = `base` + each record's counters; `gauges` too when set (counts
// of what exists now, which an ended worker takes with it).
void fold_into(FOLDED &into, const FOLDED *base, const std::vector<const EngineState *> &from,
               bool gauges) {
    // dst = base_value plus each record's value from `get`, stored with set.
    auto add = [&](auto &dst, auto base_value, auto get) {
        auto sum = base_value;
        for (const EngineState *e : from) sum += get(*e);
        dst.set(sum);
    };
    for (int n = 0; n <= MAX_TARGETS; ++n) {
        add(into.target_created[n], base ? base->target_created[n].get() : 0,
            [n](const EngineState &e) { return e.trun[n].created.get(); });
        add(into.psent[n], base ? base->psent[n].get() : 0,
            [n](const EngineState &e) { return e.trun[n].psent.get(); });
        add(into.bsent[n], base ? base->bsent[n].get() : 0,
            [n](const EngineState &e) { return e.trun[n].bsent.get(); });
        add(into.prcvd[n], base ? base->prcvd[n].get() : 0,
            [n](const EngineState &e) { return e.trun[n].prcvd.get(); });
        add(into.brcvd[n], base ? base->brcvd[n].get() : 0,
            [n](const EngineState &e) { return e.trun[n].brcvd.get(); });
        // Gauges start from zero, not from base.
        if (gauges)
            add(into.target_sessions[n], 0u,
                [n](const EngineState &e) { return e.trun[n].sessions.get(); });
    }
    for (int n = 0; n <= MAX_SERVERS; ++n) {
        add(into.server_created[n], base ? base->server_created[n].get() : 0,
            [n](const EngineState &e) { return e.srun[n].created.get(); });
        if (gauges)
            add(into.server_sessions[n], 0u,
                [n](const EngineState &e) { return e.srun[n].sessions.get(); });
    }
    // Per drop reason, counted like the target counters.
    for (int r = 0; r < DROP_REASONS; ++r)
        add(into.drops[r], base ? base->drops[r].get() : 0,
            [r](const EngineState &e) { return e.drops.count[r].get(); });
    for (int i = 0; i < MAX_SLOTS; ++i) {
        add(into.frames_in[i], base ? base->frames_in[i].get() : 0,
            [i](const EngineState &e) { return e.ifs.slots[i].packets_received.get(); });
        add(into.bytes_in[i], base ? base->bytes_in[i].get() : 0,
            [i](const EngineState &e) { return e.ifs.slots[i].bytes_received.get(); });
        add(into.frames_out[i], base ? base->frames_out[i].get() : 0,
            [i](const EngineState &e) { return e.ifs.slots[i].packets_sent.get(); });
        add(into.bytes_out[i], base ? base->bytes_out[i].get() : 0,
            [i](const EngineState &e) { return e.ifs.slots[i].bytes_sent.get(); });
    }
    if (gauges) {
        add(into.sessions, 0, [](const EngineState &e) { return e.sessions.count.get(); });
        add(into.nat[0], 0, [](const EngineState &e) { return e.nat_tcp.count.get(); });
        add(into.nat[1], 0, [](const EngineState &e) { return e.nat_udp.count.get(); });
        add(into.nat[2], 0, [](const EngineState &e) { return e.nat_icmp.count.get(); });
    }
}

std::vector<const EngineState *> worker_records(const EngineState &t) {
    std::vector<const EngineState *> v;
    for (const auto &w : t.wk.list) v.push_back(&w->e);
    return v;
}
} // namespace

// folded = gone + each live worker's counters, plus the live gauges. It is only as fresh as the
// last call, and the sums below read it as it stands.
void workers_fold(EngineState &t) {
    fold_into(*t.wk.folded, t.wk.gone.get(), worker_records(t), true);
}

// The main record's own values plus the folded workers' values, for target n.
TARGETSUMS target_sums(const EngineState &t, int n) {
    const TARGETRUN &r = t.trun[n];
    const FOLDED &f = *t.wk.folded;
    return TARGETSUMS{r.sessions.get() + f.target_sessions[n].get(),
                      r.created.get() + f.target_created[n].get(),
                      r.psent.get() + f.psent[n].get(),
                      r.bsent.get() + f.bsent[n].get(),
                      r.prcvd.get() + f.prcvd[n].get(),
                      r.brcvd.get() + f.brcvd[n].get()};
}

uint32_t server_sessions_sum(const EngineState &t, int n) {
    return t.srun[n].sessions.get() + t.wk.folded->server_sessions[n].get();
}

uint64_t server_created_sum(const EngineState &t, int n) {
    return t.srun[n].created.get() + t.wk.folded->server_created[n].get();
}

int32_t sessions_sum(const EngineState &t) {
    return t.sessions.count.get() + t.wk.folded->sessions.get();
}

// table uses the same numbering as nat_table_put: 0 TCP, 1 UDP, anything else ICMP for the main
// record's own table. The same value also indexes folded->nat.
int32_t nat_count_sum(const EngineState &t, int table) {
    const NATTABLE &k = table == 0 ? t.nat_tcp : table == 1 ? t.nat_udp : t.nat_icmp;
    return k.count.get() + t.wk.folded->nat[table].get();
}

uint64_t drops_sum(const EngineState &t, int reason) {
    return t.drops.count[reason].get() + t.wk.folded->drops[reason].get();
}

// Frame and byte counts of slot `slot`, the main thread's plus the folded workers'.
IFSUMS if_sums(const EngineState &t, int slot) {
    const INTERFACE &s = t.ifs.slots[slot];
    const FOLDED &f = *t.wk.folded;
    return IFSUMS{s.packets_received.get() + f.frames_in[slot].get(),
                  s.bytes_received.get() + f.bytes_in[slot].get(),
                  s.packets_sent.get() + f.frames_out[slot].get(),
                  s.bytes_sent.get() + f.bytes_out[slot].get()};
}

} // namespace trv
