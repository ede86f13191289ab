#include "trv/common/clock.hpp"
#include "trv/common/eventlog.hpp"
#include "trv/common/trv.hpp"
#include "trv/engine/dispatch.hpp"
#include "trv/engine/interfaces.hpp"
#include "trv/engine/tick.hpp"
#include "trv/process/process.hpp"

#include <cerrno>
#include <csignal>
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
    if (s.kind == IF_COMMAND)
        ctl_input(t, s, reinterpret_cast<const char *>(s.frame), s.len);
    else
        dispatch(t, index, s.frame, s.len);
}

namespace {

// Runs the tick when the second has changed since it last ran.
bool tick_if_due(Trv &t) {
    unsigned now = uptime_seconds(t);
    if (now == t.last_tick) return false;
    t.last_tick = now;
    periodic_tick(t);
    return true;
}

} // namespace

void loop_slots(Trv &t, LOOPSLOTS &ls) {
    t.ifs.changed = 0;
    ls.fds.clear();
    ls.slot_of.clear();
    int maxfd = -1;
    for (int i = 0; i < t.ifs.count; ++i) {
        const INTERFACE &s = t.ifs.slots[i];
        if (!in_use(s)) continue;
        if (s.fd > maxfd) maxfd = s.fd;
        ls.fds.push_back(pollfd{s.fd, POLLIN, 0});
        ls.slot_of.push_back(i);
        if (t.set.debug) log_msg(t, 7, "setting fd %d for interface %d in sreadfs", s.fd, i);
    }
    if (t.set.debug) log_msg(t, 7, "maxfd is %d", maxfd);
}

void main_pass(Trv &t, LOOPSLOTS &ls, int wait_ms) {
    // What earlier passes queued leaves before the loop can sleep; a ring
    // that still holds frames means there is no sleeping at all.
    if_flush(t);
    bool backlog = false;
    for (int i : ls.slot_of) backlog = backlog || if_pending(t.ifs.slots[i]);
    int rc = poll(ls.fds.data(), ls.fds.size(), backlog ? 0 : wait_ms);
    // The tick goes first; what is ready stays ready for the next pass.
    if (tick_if_due(t)) return;
    if (rc < 0 && !backlog) return;
    for (size_t k = 0; k < ls.fds.size(); ++k) {
        int i = ls.slot_of[k];
        const INTERFACE &s = t.ifs.slots[i];
        if (!in_use(s)) continue;
        bool readable = rc > 0 && (ls.fds[k].revents & (POLLIN | POLLERR | POLLHUP));
        if (!readable && !if_pending(s)) continue;
        if (s.kind == IF_NETWORK) {
            if_serve(t, i, LOOP_BATCH);
            if_flush(t);
        } else {
            serve_slot(t, i);
        }
        // A command attached or released a slot: the entries of this pass
        // may now name other descriptors, so the caller rebuilds first.
        if (t.ifs.changed) return;
        tick_if_due(t);
    }
}

void main_loop(Trv &t) {
    LOOPSLOTS ls;
    for (;;) {
        loop_slots(t, ls);
        arm_alarm();
        while (!t.ifs.changed) main_pass(t, ls, 1000);
    }
}

} // namespace trv
