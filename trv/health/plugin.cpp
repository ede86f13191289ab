#include "trv/health/plugin.hpp"

#include "trv/common/eventlog.hpp"
#include "trv/common/numbers.hpp"
#include "trv/health/health_state.hpp"
#include "trv/health/spawn.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace trv {

namespace {

constexpr size_t ETH_HEADER = 14;
constexpr size_t ANSWER_MAX = 1022; // characters of an answer line that count

// A plugin that has gone away makes the write raise SIGPIPE in this thread;
// it is held back and taken here, so the write just fails.
bool write_line(int fd, const char *line, size_t len) {
    sigset_t pipe_set, old, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    ssize_t w;
    do {
        w = write(fd, line, len);
    } while (w < 0 && errno == EINTR);
    bool ok = w == static_cast<ssize_t>(len);

    if (w < 0 && errno == EPIPE && !was_pending) {
        struct timespec zero = {};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

enum class Answer { GIVEN, LATE, GONE };

// Reads the answer to the latest request, byte by byte so that nothing
// beyond it is taken from the pipe. The first `due` lines are answers to
// earlier requests that came too late: they are skipped, which keeps requests
// and answers paired. Characters past ANSWER_MAX are skipped up to the line
// feed. A last line without a line feed still counts. When the time is up,
// the answer is LATE and `due` counts the lines still to come, this one
// included; GONE at end of file or on an error.
Answer read_answer(int fd, int &due, char *buf, int timeout_ms) {
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t len = 0;
    bool any = false;
    for (;;) {
        // Also while bytes keep coming: a plugin that writes without end
        // must not hold the main thread either.
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - clock::now());
        if (left.count() <= 0) {
            ++due;
            return Answer::LATE;
        }
        char c;
        ssize_t k = read(fd, &c, 1);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && errno == EAGAIN) {
            struct timespec wait = {static_cast<time_t>(left.count() / 1000000000),
                                    static_cast<long>(left.count() % 1000000000)};
            struct pollfd p = {fd, POLLIN, 0};
            if (ppoll(&p, 1, &wait, nullptr) < 0 && errno != EINTR) return Answer::GONE;
            continue;
        }
        if (k < 0) return Answer::GONE;
        if (k == 0) {
            if (due > 0 || !any) return Answer::GONE;
            break;
        }
        if (due > 0) {
            if (c == '\n') --due;
            continue;
        }
        any = true;
        if (c == '\n') break;
        if (len < ANSWER_MAX) buf[len++] = c;
    }
    buf[len] = '\0';
    return Answer::GIVEN;
}

void close_fd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

void plugin_drop(HealthState &h, int n) {
    plugin_stop(h, n);
    log_msg(h, 6, "plugin disabled (server %d)", n);
}

} // namespace

bool plugin_running(const HealthState &h, int n) {
    const PLUGINRUN &p = h.plugins[n];
    return h.cfg.servers[n].plugin[0] != '\0' && p.pid != 0 && p.in >= 0 && p.out >= 0;
}

pid_t plugin_start(HealthState &h, int n) {
    const SERVER &s = h.cfg.servers[n];
    PLUGINRUN &p = h.plugins[n];
    if (p.pid != 0) plugin_stop(h, n);
    // Close-on-exec, so that no other child keeps a plugin's pipe open.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        log_msg(h, 3, "error creating input pipe");
        return -1;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        log_msg(h, 3, "error creating output pipe");
        return -1;
    }
    pid_t pid = spawn_shell(s.plugin, in[0], out[1]);
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        log_msg(h, 3, "error at fork");
        return -1;
    }
    // A plugin that stops reading must make the write fail, never block the
    // main thread, and the answer is read without a wait while it is there.
    // Only the daemon's ends are non-blocking.
    fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
    fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
    p = PLUGINRUN{};
    p.in = in[1];
    p.out = out[0];
    p.pid = pid;
    return pid;
}

void plugin_stop(HealthState &h, int n) {
    PLUGINRUN &p = h.plugins[n];
    if (p.pid == 0) return;
    close_fd(p.in);
    close_fd(p.out);
    // The whole group: the shell may have started the plugin as its own child.
    kill(-p.pid, SIGKILL);
    spawn_orphan(p.pid);
    p = PLUGINRUN{};
}

bool plugin_request(const unsigned char *frame, size_t length, char *line, size_t size) {
    if (length < ETH_HEADER + 20) return false;
    const unsigned char *ip = frame + ETH_HEADER;
    size_t ihl = (ip[0] & 0x0fu) * 4u;
    if (ihl < 20 || length < ETH_HEADER + ihl + 4) return false;
    const char *protocol = ip[9] == 6 ? "TCP " : ip[9] == 17 ? "UDP " : "";
    unsigned sport = (ip[ihl] << 8) | ip[ihl + 1];
    unsigned dport = (ip[ihl + 2] << 8) | ip[ihl + 3];
    int w = snprintf(line, size, "%s%u.%u.%u.%u %u %u.%u.%u.%u %u\n", protocol, ip[12], ip[13],
                     ip[14], ip[15], sport, ip[16], ip[17], ip[18], ip[19], dport);
    return w > 0 && static_cast<size_t>(w) < size;
}

int plugin_answer(const char *line) {
    long v = read_long(line);
    if (v < 0) return PLUGIN_NO_TARGET;
    if (v == 0) return PLUGIN_NO_PREFERENCE;
    if (v > MAX_TARGETS) return PLUGIN_NO_TARGET;
    return static_cast<int>(v);
}

int plugin_ask(HealthState &h, int n, const unsigned char *frame, size_t length, int answer_ms) {
    if (!plugin_running(h, n)) return PLUGIN_NO_PREFERENCE;
    PLUGINRUN &p = h.plugins[n];
    char request[64];
    if (!plugin_request(frame, length, request, sizeof request)) return PLUGIN_NO_PREFERENCE;

    bool debug = h.params.get(P_DEBUGSCOPE) == 2;
    if (debug) log_msg(h, 7, "trying to communicate with plugin, server %d", n);
    if (debug) log_msg(h, 7, "plugin request data sent, server %d", n);
    if (!write_line(p.in, request, strlen(request))) {
        plugin_drop(h, n);
        return PLUGIN_NO_PREFERENCE;
    }
    if (debug) log_msg(h, 7, "fflush executed, waiting for data, server %d", n);
    char answer[ANSWER_MAX + 1];
    switch (read_answer(p.out, p.unanswered, answer, answer_ms)) {
    case Answer::GIVEN:
        break;
    case Answer::LATE:
        // The method serves this session; the answer is skipped when it comes.
        if (debug) log_msg(h, 7, "no answer within %d ms, server %d", answer_ms, n);
        if (++p.late >= PLUGIN_LATE_MAX) {
            log_msg(h, 4, "plugin answered late %d times in a row (server %d)", p.late, n);
            plugin_drop(h, n);
        }
        return PLUGIN_NO_PREFERENCE;
    case Answer::GONE:
        plugin_drop(h, n);
        return PLUGIN_NO_PREFERENCE;
    }
    p.late = 0;
    if (debug) log_msg(h, 7, "data received, server %d", n);
    return plugin_answer(answer);
}

} // namespace trv
