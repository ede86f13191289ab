#include "trv/common/clock.hpp"
#include "trv/common/eventlog.hpp"
#include "trv/common/trv.hpp"
#include "trv/engine/dispatch.hpp"
#include "trv/engine/interfaces.hpp"
#include "trv/engine/tick.hpp"
#include "trv/process/process.hpp"

#include <cerrno>
#include <csignal>
#include <sys/select.h>
#include <unistd.h>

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

void main_loop(Trv &t) {
    for (;;) {
        t.ifs.changed = 0;
        int maxfd = -1;
        fd_set all;
        FD_ZERO(&all);
        for (int i = 0; i < t.ifs.count; ++i) {
            const INTERFACE &s = t.ifs.slots[i];
            if (!in_use(s)) continue;
            if (s.fd > maxfd) maxfd = s.fd;
            FD_SET(s.fd, &all);
            if (t.set.debug) log_msg(t, 7, "setting fd %d for interface %d in sreadfs", s.fd, i);
        }
        if (t.set.debug) log_msg(t, 7, "maxfd is %d", maxfd);
        arm_alarm();

        while (!t.ifs.changed) {
            fd_set ready = all;
            timeval tv{1, 0};
            int rc = select(maxfd + 1, &ready, nullptr, nullptr, &tv);
            unsigned now = uptime_seconds(t);
            if (now != t.last_tick) {
                // The tick goes first; what is ready stays readable for the
                // next pass.
                t.last_tick = now;
                periodic_tick(t);
                continue;
            }
            if (rc <= 0) continue;
            for (int i = 0; i < t.ifs.count; ++i) {
                const INTERFACE &s = t.ifs.slots[i];
                if (!in_use(s) || !FD_ISSET(s.fd, &ready)) continue;
                serve_slot(t, i);
                // A command attached or released a slot: readiness flags of
                // this pass may now name other descriptors, so rebuild first.
                if (t.ifs.changed) break;
            }
        }
    }
}

} // namespace trv
