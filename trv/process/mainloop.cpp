#include "trv/common/clock.hpp"
#include "trv/common/eventlog.hpp"
#include "trv/engine/dispatch.hpp"
#include "trv/engine/interfaces.hpp"
#include "trv/engine/send_thread.hpp"
#include "trv/engine/served.hpp"
#include "trv/engine/workers.hpp"
#include "trv/health/children.hpp"
#include "trv/process/process.hpp"
#include "trv/process/tick.hpp"
#include "trv/process/trv.hpp"
#include "trv/vrrp/vrrp.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace trv {

namespace {
void on_alarm(int) {
    alarm(1);
}

void arm_alarm() {
    struct sigaction sa = {};
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no restart: the alarm must interrupt a waiting select
    sigaction(SIGALRM, &sa, nullptr);
    alarm(1);
}

bool in_use(const INTERFACE &s) {
    return s.kind != IF_FREE && s.fd >= 0;
}
} // namespace

void serve_slot(Trv &t, int index) {
    INTERFACE &s = t.ifs.slots[index];
    if (!if_receive(t, s)) {
        if (t.set.debug) log_msg(t, 7, "invalid packet discarded.");
        return;
    }
    if (s.kind == IF_COMMAND) {
        workers_fold(t); // what a show command sums
        ctl_input(t, s, reinterpret_cast<const char *>(s.frame), s.len);
        workers_follow(t);
        snmp_refresh(t);
        served_publish(t);
        metrics_refresh(t, false);
    } else
        dispatch(t, index, s.frame, s.len);
}

namespace {

// After a pass that moved frames, the loop watches the rings this long before
// it sleeps in poll: the next frame of a conversation usually comes within
// tens of microseconds, and catching it awake saves a sleep and a wake-up,
// which on a virtual machine cost more than the wait.
constexpr long SPIN_NS = 30000;

// A control channel is watched for room in its output pipe while answers
// wait in its queue, and for input only while its client keeps up with them;
// the loop itself never waits on a pipe.
void watch_channels(const Trv &t, LOOPSLOTS &ls) {
    for (size_t k = 0; k < ls.slot_of.size(); ++k) { // the stop pipe has no slot
        const INTERFACE &s = t.ifs.slots[ls.slot_of[k]];
        if (s.kind != IF_COMMAND) continue;
        if (ls.long_of[k] == LOOPSLOTS::ANSWERS)
            ls.fds[k].events = s.output && s.output->queued() > 0 ? POLLOUT : 0;
        else
            ls.fds[k].events = ctl_reading(s) ? POLLIN : 0;
    }
}

bool any_pending(const Trv &t, const LOOPSLOTS &ls) {
    for (int i : ls.slot_of)
        if (if_pending(t.ifs.slots[i])) return true;
    return false;
}

// Watches the rings for up to SPIN_NS; true as soon as one holds a frame.
// An aggregate that comes meanwhile would otherwise wait out the spin: the
// sockets for those are asked too, less often, since that takes a system
// call.
bool spin_for_frames(const Trv &t, LOOPSLOTS &ls) {
    timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int spins = 0;; ++spins) {
        if (any_pending(t, ls)) return true;
        if ((spins & 63) != 0) continue;
        if (!ls.long_fds.empty() && poll(ls.long_fds.data(), ls.long_fds.size(), 0) > 0)
            return true;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) > SPIN_NS)
            return false;
    }
}

// Runs the tick when the second has changed since it last ran.
bool tick_if_due(Trv &t) {
    unsigned now = uptime_seconds(t);
    if (now == t.last_tick) return false;
    t.last_tick = now;
    periodic_tick(t);
    // The workers' clocks and copies move on with the second.
    workers_sync(t);
    return true;
}

} // namespace

void workers_follow(Trv &t) {
    workers_set(t, t.params.get(P_WORKERS));
    workers_sync(t);
}

void loop_slots(Trv &t, LOOPSLOTS &ls) {
    // Each slot's fanout group follows the sockets it now has.
    workers_relink(t);
    t.ifs.changed = 0;
    ls.fds.clear();
    ls.slot_of.clear();
    ls.long_of.clear();
    ls.long_fds.clear();
    int maxfd = -1;
    for (int i = 0; i < t.ifs.count; ++i) {
        const INTERFACE &s = t.ifs.slots[i];
        if (!in_use(s)) continue;
        if (s.fd > maxfd) maxfd = s.fd;
        // An aggregated frame mostly comes before the short ones behind
        // it (the rest of a write, its FIN), so its socket is served first.
        if (s.long_fd >= 0) {
            ls.fds.push_back(pollfd{s.long_fd, POLLIN, 0});
            ls.slot_of.push_back(i);
            ls.long_of.push_back(1);
            ls.long_fds.push_back(pollfd{s.long_fd, POLLIN, 0});
        }
        ls.fds.push_back(pollfd{s.fd, POLLIN, 0});
        ls.slot_of.push_back(i);
        ls.long_of.push_back(0);
        if (s.kind == IF_COMMAND && s.output) {
            ls.fds.push_back(pollfd{s.output->fd(), 0, 0});
            ls.slot_of.push_back(i);
            ls.long_of.push_back(LOOPSLOTS::ANSWERS);
        }
        if (t.set.debug) log_msg(t, 7, "setting fd %d for interface %d in sreadfs", s.fd, i);
    }
    // Last, and no slot's: wakes the wait when a stop signal comes.
    if (stop_signal_fd() >= 0) ls.fds.push_back(pollfd{stop_signal_fd(), POLLIN, 0});
    ls.base = ls.fds.size();
    if (t.set.debug) log_msg(t, 7, "maxfd is %d", maxfd);
}

void main_pass(Trv &t, LOOPSLOTS &ls, int wait_ms) {
    // What earlier passes queued leaves before the loop can sleep; a ring
    // that still holds frames means there is no sleeping at all.
    if_flush(t);
    // What the workers learned, and what changed of what they copied.
    workers_drain(t);
    workers_sync_if_changed(t);
    // A verdict or the VRRP role changed by the frames of the last pass
    // reaches the route announcer before the loop sleeps.
    served_publish_if_changed(t);
    bool backlog = any_pending(t, ls) || (ls.busy && spin_for_frames(t, ls));
    ls.busy = false;
    watch_channels(t, ls);
    ls.fds.resize(ls.base);
    children_watch(t, ls.fds);
    int rc = poll(ls.fds.data(), ls.fds.size(), backlog ? 0 : wait_ms);
    stop_if_signalled(t);
    // The tick goes first; what is ready stays ready for the next pass.
    if (tick_if_due(t)) return;
    // Before the slots, whose commands may start children of their own.
    if (rc > 0 && ls.fds.size() > ls.base)
        children_serve(t, ls.fds.data() + ls.base, ls.fds.size() - ls.base);
    if (vrrp_bulk_sending(t)) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        vrrp_bulk_pump(t, static_cast<uint64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
    }
    if (rc < 0 && !backlog) return;
    for (size_t k = 0; k < ls.slot_of.size(); ++k) {
        int i = ls.slot_of[k];
        const INTERFACE &s = t.ifs.slots[i];
        if (!in_use(s)) continue;
        if (ls.long_of[k] == LOOPSLOTS::ANSWERS) {
            if (rc > 0 && ls.fds[k].revents != 0) s.output->pump();
            continue;
        }
        bool readable = rc > 0 && (ls.fds[k].revents & (POLLIN | POLLERR | POLLHUP));
        if (ls.long_of[k] ? !readable : (!readable && !if_pending(s))) continue;
        if (s.kind == IF_NETWORK) {
            int n = ls.long_of[k] ? if_serve_long(t, i, LOOP_BATCH) : if_serve(t, i, LOOP_BATCH);
            if (n > 0) ls.busy = true;
            // With more frames waiting, the send thread sends this batch
            // while this one reads the next.
            if (!any_pending(t, ls) || !if_handover(t, n == LOOP_BATCH)) if_flush(t);
        } else {
            serve_slot(t, i);
        }
        // A command attached or released a slot: the entries of this pass
        // may now name other descriptors, so the caller rebuilds first.
        if (t.ifs.changed) return;
        tick_if_due(t);
        if (t.ifs.changed) return; // the tick re-opened a slot on a new socket
    }
}

void serve_waiting_frames(CommandState &c) {
    Trv &t = static_cast<Trv &>(c); // the hook is set on the daemon's record only
    LOOPSLOTS ls;
    loop_slots(t, ls);
    t.ifs.changed = 1; // the main loop's own list is rebuilt after the command
    int rc = poll(ls.fds.data(), ls.fds.size(), 0);
    for (size_t k = 0; k < ls.slot_of.size(); ++k) {
        int i = ls.slot_of[k];
        const INTERFACE &s = t.ifs.slots[i];
        if (ls.long_of[k] == LOOPSLOTS::ANSWERS) s.output->pump();
        if (s.kind != IF_NETWORK) continue;
        bool readable = rc > 0 && (ls.fds[k].revents & (POLLIN | POLLERR | POLLHUP));
        if (ls.long_of[k] && readable)
            if_serve_long(t, i, LOOP_BATCH);
        else if (!ls.long_of[k] && (readable || if_pending(s)))
            if_serve(t, i, LOOP_BATCH);
    }
    if_flush(t);
    tick_if_due(t);
}

void main_loop(Trv &t) {
    LOOPSLOTS ls;
    workers_follow(t);
    for (;;) {
        loop_slots(t, ls);
        arm_alarm();
        // A bulk copy to the VRRP backup goes out a few frames a millisecond.
        while (!t.ifs.changed) main_pass(t, ls, vrrp_bulk_sending(t) ? 1 : 1000);
    }
}

} // namespace trv
