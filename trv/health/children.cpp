#include "trv/health/children.hpp"

#include "trv/common/clock.hpp"
#include "trv/common/eventlog.hpp"
#include "trv/health/health_state.hpp"
#include "trv/health/spawn.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace trv {

namespace {

// Read per turn of a child's pipe, so that one child that writes fast takes
// no more of the loop than a batch of frames.
constexpr int READS_PER_TURN = 4;
constexpr size_t READ_CHUNK = 4096;

const char *kind_name(ChildKind k) {
    switch (k) {
    case CHILD_SCRIPT:
        return "script";
    case CHILD_ALERT:
        return "alert";
    case CHILD_UPALERT:
        return "upalert";
    default:
        return "notification script";
    }
}

void close_fd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Through the system call: this glibc's header declares the wrapper
// without C linkage.
int open_pidfd(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

void kill_group(const CHILD &c) {
    kill(-c.pid, SIGKILL);
}

// The daemon's standard output may be a terminal or a pipe that stalls: a
// chunk it has no room for is dropped rather than waited for.
void pass_on(int sink, const char *buf, size_t len) {
    if (sink < 0) return;
    pollfd p = {sink, POLLOUT, 0};
    if (poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) return;
    ssize_t w;
    do {
        w = write(sink, buf, len);
    } while (w < 0 && errno == EINTR);
}

void log_kill(HealthState &h, const CHILD &c, const char *why) {
    if (c.target != 0)
        log_msg(h, 4, "%s of target %d killed: %s", kind_name(c.kind), c.target, why);
    else
        log_msg(h, 4, "%s killed: %s", kind_name(c.kind), why);
}

// Reads what the child wrote, up to `reads` chunks; at the end of its output
// the pipe is closed.
void read_output(HealthState &h, CHILD &c, int reads) {
    char buf[READ_CHUNK];
    while (c.out >= 0 && reads-- > 0) {
        ssize_t k = read(c.out, buf, sizeof buf);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && errno == EAGAIN) return;
        if (k <= 0) {
            close_fd(c.out);
            return;
        }
        c.output += static_cast<size_t>(k);
        if (c.output > CHILD_OUTPUT_MAX) {
            close_fd(c.out);
            if (!c.killed) {
                c.killed = true;
                kill_group(c);
                char why[64];
                snprintf(why, sizeof why, "more than %zu bytes of output", CHILD_OUTPUT_MAX);
                log_kill(h, c, why);
            }
            return;
        }
        pass_on(h.children.sink, buf, static_cast<size_t>(k));
    }
}

// Collects the child of slot i if it has ended: what is left in its pipe is
// passed on (a grandchild that keeps the pipe open does not keep the child
// running), its descriptors are closed and the slot is freed before the
// module hears of the end.
void collect(HealthState &h, int i) {
    CHILD &c = h.children.slots[i];
    int status = 0;
    pid_t r;
    do {
        r = waitpid(c.pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return;
    if (r < 0) status = -1; // not ours to wait for any more: counts as failed
    read_output(h, c, static_cast<int>(CHILD_OUTPUT_MAX / READ_CHUNK) + 1);
    close_fd(c.out);
    close_fd(c.pidfd);
    CHILD ended = c;
    c = CHILD{};
    --h.children.running;
    while (h.children.used > 0 && h.children.slots[h.children.used - 1].pid == 0) --h.children.used;
    child_ended(h, ended, status);
}

} // namespace

int child_start(HealthState &h, const char *command, ChildKind kind, int target, uint32_t bound) {
    CHILDTABLE &tab = h.children;
    int i = 0;
    while (i < CHILD_SLOTS && tab.slots[i].pid != 0) ++i;
    if (i == CHILD_SLOTS) return -1;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    pid_t pid = spawn_shell(command, -1, p[1]);
    close(p[1]);
    if (pid < 0) {
        close(p[0]);
        return -1;
    }
    fcntl(p[0], F_SETFL, fcntl(p[0], F_GETFL) | O_NONBLOCK);
    CHILD &c = tab.slots[i];
    c = CHILD{};
    c.pid = pid;
    c.pidfd = open_pidfd(pid); // without one, the tick asks once a second
    if (c.pidfd >= 0) fcntl(c.pidfd, F_SETFD, FD_CLOEXEC);
    c.out = p[0];
    c.kind = kind;
    c.target = target;
    c.started = uptime_peek(h);
    c.bound = bound;
    ++tab.running;
    if (i >= tab.used) tab.used = i + 1;
    return i;
}

bool child_running(const HealthState &h, ChildKind kind, int target) {
    for (int i = 0; i < h.children.used; ++i) {
        const CHILD &c = h.children.slots[i];
        if (c.pid != 0 && c.kind == kind && c.target == target) return true;
    }
    return false;
}

void children_watch(const HealthState &h, std::vector<pollfd> &fds) {
    for (int i = 0; i < h.children.used; ++i) {
        const CHILD &c = h.children.slots[i];
        if (c.pid == 0) continue;
        if (c.out >= 0) fds.push_back(pollfd{c.out, POLLIN, 0});
        if (c.pidfd >= 0) fds.push_back(pollfd{c.pidfd, POLLIN, 0});
    }
}

void children_serve(HealthState &h, const pollfd *fds, size_t count) {
    for (size_t k = 0; k < count; ++k) {
        if (fds[k].revents == 0) continue;
        int fd = fds[k].fd;
        for (int i = 0; i < h.children.used; ++i) {
            CHILD &c = h.children.slots[i];
            if (c.pid == 0) continue;
            if (c.out == fd) {
                read_output(h, c, READS_PER_TURN);
                break;
            }
            if (c.pidfd == fd) {
                collect(h, i);
                break;
            }
        }
    }
}

void children_tick(HealthState &h) {
    uint32_t now = uptime_peek(h);
    for (int i = 0; i < h.children.used; ++i) {
        CHILD &c = h.children.slots[i];
        if (c.pid == 0) continue;
        if (!c.killed && now - c.started >= c.bound) {
            c.killed = true;
            kill_group(c);
            char why[64];
            snprintf(why, sizeof why, "running longer than %u seconds", c.bound);
            log_kill(h, c, why);
        }
        if (c.pidfd < 0) collect(h, i);
    }
}

void children_stop_all(HealthState &h) {
    for (int i = 0; i < h.children.used; ++i) {
        CHILD &c = h.children.slots[i];
        if (c.pid == 0) continue;
        kill_group(c);
        int status;
        while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
        }
        close_fd(c.out);
        close_fd(c.pidfd);
        c = CHILD{};
    }
    h.children.used = 0;
    h.children.running = 0;
}

} // namespace trv
