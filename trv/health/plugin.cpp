#include "trv/health/plugin.hpp"

#include "trv/common/eventlog.hpp"
#include "trv/common/numbers.hpp"
#include "trv/engine/engine_state.hpp"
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

void close_streams(SERVER &s) {
    if (s.plugin_in != nullptr) fclose(s.plugin_in);
    if (s.plugin_out != nullptr) fclose(s.plugin_out);
    s.plugin_in = nullptr;
    s.plugin_out = nullptr;
}

void plugin_drop(EngineState &t, int n) {
    plugin_stop(t, n);
    log_msg(t, 6, "plugin disabled (server %d)", n);
}

} // namespace

bool plugin_running(const SERVER &s) {
    return s.plugin[0] != '\0' && s.plugin_pid != 0 && s.plugin_in != nullptr &&
           s.plugin_out != nullptr;
}

pid_t plugin_start(EngineState &t, int n) {
    SERVER &s = t.cfg.servers[n];
    if (s.plugin_pid != 0) plugin_stop(t, n);
    // Close-on-exec, so that children that other threads start meanwhile do
    // not keep a plugin's pipe open.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        log_msg(t, 3, "error creating input pipe");
        return -1;
    }
    FILE *in_stream = fdopen(in[1], "w");
    if (in_stream == nullptr) {
        close(in[0]);
        close(in[1]);
        log_msg(t, 3, "error creating input pipe");
        return -1;
    }
    FILE *out_stream = nullptr;
    if (pipe2(out, O_CLOEXEC) == 0) {
        out_stream = fdopen(out[0], "r");
        if (out_stream == nullptr) {
            close(out[0]);
            close(out[1]);
        }
    }
    if (out_stream == nullptr) {
        close(in[0]);
        fclose(in_stream);
        log_msg(t, 3, "error creating output pipe");
        return -1;
    }
    pid_t pid = spawn_shell(s.plugin, in[0], out[1]);
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
        fclose(in_stream);
        fclose(out_stream);
        log_msg(t, 3, "error at fork");
        return -1;
    }
    // A plugin that stops reading must make the write fail, never block the
    // main thread, and the answer is read without a wait while it is there.
    // Only the daemon's ends are non-blocking.
    fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
    fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
    // The streams hold the descriptors; requests and answers go through the
    // descriptors directly, so that no stdio buffer hides data from the wait.
    s.plugin_in = in_stream;
    s.plugin_out = out_stream;
    s.plugin_pid = pid;
    s.plugin_unanswered = 0;
    s.plugin_late = 0;
    return pid;
}

void plugin_stop(EngineState &t, int n) {
    SERVER &s = t.cfg.servers[n];
    if (s.plugin_pid == 0) return;
    close_streams(s);
    // The whole group: the shell may have started the plugin as its own child.
    kill(-s.plugin_pid, SIGKILL);
    spawn_orphan(s.plugin_pid);
    s.plugin_pid = 0;
    s.plugin_unanswered = 0;
    s.plugin_late = 0;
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

int plugin_ask(EngineState &t, int n, const unsigned char *frame, size_t length, int answer_ms) {
    SERVER &s = t.cfg.servers[n];
    if (!plugin_running(s)) return PLUGIN_NO_PREFERENCE;
    char request[64];
    if (!plugin_request(frame, length, request, sizeof request)) return PLUGIN_NO_PREFERENCE;

    bool debug = t.params.get(P_DEBUGSCOPE) == 2;
    if (debug) log_msg(t, 7, "trying to communicate with plugin, server %d", n);
    if (debug) log_msg(t, 7, "plugin request data sent, server %d", n);
    if (!write_line(fileno(s.plugin_in), request, strlen(request))) {
        plugin_drop(t, n);
        return PLUGIN_NO_PREFERENCE;
    }
    if (debug) log_msg(t, 7, "fflush executed, waiting for data, server %d", n);
    char answer[ANSWER_MAX + 1];
    switch (read_answer(fileno(s.plugin_out), s.plugin_unanswered, answer, answer_ms)) {
    case Answer::GIVEN:
        break;
    case Answer::LATE:
        // The method serves this session; the answer is skipped when it comes.
        if (debug) log_msg(t, 7, "no answer within %d ms, server %d", answer_ms, n);
        if (++s.plugin_late >= PLUGIN_LATE_MAX) {
            log_msg(t, 4, "plugin answered late %d times in a row (server %d)", s.plugin_late, n);
            plugin_drop(t, n);
        }
        return PLUGIN_NO_PREFERENCE;
    case Answer::GONE:
        plugin_drop(t, n);
        return PLUGIN_NO_PREFERENCE;
    }
    s.plugin_late = 0;
    if (debug) log_msg(t, 7, "data received, server %d", n);
    return plugin_answer(answer);
}

} // namespace trv
