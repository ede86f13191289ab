// `trv control`: the client end of a control channel. With a terminal it is
// an interactive session with its own line editor; with a file or a pipe it
// feeds the lines through and waits for the SYNC byte behind the last answer.
#include "trv/common/platform.hpp"
#include "trv/common/process_exit.hpp"
#include "trv/process/cledit.hpp"
#include "trv/process/process.hpp"
#include "trv/process/trv.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

namespace trv {

namespace {

constexpr unsigned IDLE_SECONDS = 300;
constexpr int SCRIPT_WAIT_SECONDS = 10; // a scripted client's wait for the channel
constexpr size_t READMAX = 32767;
constexpr char SYNC = '\0';
// The same byte in the other direction marks where our session starts and
// ends: no command line carries one, since lines are sent without them.
constexpr char SESSION_MARK = '\0';

volatile sig_atomic_t interrupted = 0;
volatile sig_atomic_t timed_out = 0;

void on_interrupt(int) {
    interrupted = 1;
}
void on_alarm(int) {
    timed_out = 1;
}

void catch_signal(int sig, void (*handler)(int)) {
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no restart: the signal has to end a waiting select
    sigaction(sig, &sa, nullptr);
}

// False when the descriptor takes no more (a reader that closed its end).
bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Standard input of a non-interactive client, cut into lines. Our own buffer
// rather than stdio, so that lines already read are never hidden from select.
struct LINEIN {
    std::string buf;
    bool eof = false;

    // A line can be taken without waiting for standard input.
    bool ready() const {
        return eof || buf.size() >= CL_LINEMAX || buf.find('\n') != std::string::npos;
    }
    void fill(int fd) {
        char chunk[65536];
        ssize_t n;
        do n = read(fd, chunk, sizeof chunk);
        while (n < 0 && errno == EINTR);
        if (n <= 0)
            eof = true;
        else
            buf.append(chunk, static_cast<size_t>(n));
    }
    bool take(std::string &line) {
        size_t end = buf.find('\n');
        size_t n = end != std::string::npos && end < CL_LINEMAX ? end + 1
                   : buf.size() >= CL_LINEMAX                   ? CL_LINEMAX
                   : eof                                        ? buf.size()
                                                                : 0;
        if (n == 0) return false;
        line.assign(buf, 0, n);
        buf.erase(0, n);
        // The daemon runs a line once its line end has come: the last line
        // of the input gets one.
        if (eof && buf.empty() && line.back() != '\n') line += '\n';
        return true;
    }
};

struct CLIENT {
    explicit CLIENT(Trv &trv) : t(trv) {}
    Trv &t;
    bool tty = false;
    unsigned idle_seconds = IDLE_SECONDS;
    int in_fd = -1;
    int out_fd = -1;
    std::string in_path, out_path;
    termios saved = {};
    bool raw = false;
    bool in_session = false; // our session's start is marked, its end not yet
    sigset_t waitmask = {};  // the signal mask while waiting: SIGINT and SIGALRM let in
    CLEDIT ed;
    std::string history; // the history file of an interactive session
    LINEIN lines;
};

// Marks the end of our session in the daemon's input, as the start was
// marked: the daemon drops what the session left unfinished (an open block,
// a line without its line end) at the mark. The second mark says that we
// will not read the answers still on their way, which the daemon then drops.
// Never waits: when the pipe is full, the next session's marks do the same.
void session_end(CLIENT &c) {
    static const char marks[] = {SESSION_MARK, SESSION_MARK};
    int flags = fcntl(c.in_fd, F_GETFL);
    fcntl(c.in_fd, F_SETFL, flags | O_NONBLOCK);
    ssize_t w;
    do w = write(c.in_fd, marks, sizeof marks);
    while (w < 0 && errno == EINTR);
    fcntl(c.in_fd, F_SETFL, flags);
}

[[noreturn]] void leave(CLIENT &c, int code) {
    if (c.in_session) session_end(c);
    if (c.raw) tcsetattr(STDIN_FILENO, TCSADRAIN, &c.saved);
    cl_history_save(c.ed, c.history);
    c.t.os->exit(code);
    __builtin_unreachable();
}

// Passes daemon output on to standard output without the SYNC bytes; returns
// how many it removed. A reader that closed our output (`| head`) ends the
// session as an interrupt does: the daemon is told not to keep the rest.
size_t show(CLIENT &c, const char *p, ssize_t n) {
    std::string shown;
    shown.reserve(static_cast<size_t>(n));
    for (ssize_t i = 0; i < n; ++i)
        if (p[i] != SYNC) shown += p[i];
    if (!write_all(STDOUT_FILENO, shown.data(), shown.size()) && errno == EPIPE) leave(c, 0);
    return static_cast<size_t>(n) - shown.size();
}

// Reads and shows what the daemon wrote. Returns the count read, 0 at end of
// file (the daemon is gone) and -1 when nothing was there.
ssize_t relay(CLIENT &c) {
    char buf[READMAX];
    ssize_t n;
    do n = read(c.out_fd, buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return n < 0 ? -1 : 0;
    size_t removed = show(c, buf, n);
    if (c.t.set.debug && removed > 0) fprintf(stderr, "%zu SYNC's supressed\n", removed);
    if (c.tty) {
        // The silence that ends a session counts from the last answer, and
        // an alarm that went off as this answer arrived no longer counts.
        timed_out = 0;
        alarm(c.idle_seconds);
    }
    return n;
}

// The daemon's output stopped after a signal or the daemon went away.
[[noreturn]] void output_ended(CLIENT &c) {
    if (c.tty && interrupted)
        fprintf(stderr, "... interrupt\n");
    else if (c.tty && timed_out)
        fprintf(stderr, "... interactive timeout\n");
    else if (!interrupted && !timed_out)
        fprintf(stderr, "Torvane: no peer available\n");
    leave(c, 0);
}

// Writes one line into the daemon's input pipe. While that pipe is full the
// daemon may itself be waiting for us to take its answers, so the answers
// keep flowing until there is room.
void send(CLIENT &c, const char *p, size_t n) {
    // A signal ends the session; a daemon that stopped reading must not hold it.
    while (n > 0 && !interrupted && !timed_out) {
        pollfd fds[2] = {{c.in_fd, POLLOUT, 0}, {c.out_fd, POLLIN, 0}};
        if (ppoll(fds, 2, nullptr, &c.waitmask) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents && relay(c) == 0) output_ended(c);
        if (!(fds[0].revents & POLLOUT)) continue;
        ssize_t w = write(c.in_fd, p, n);
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void send_line(CLIENT &c, const std::string &line) {
    std::string clean;
    clean.reserve(line.size());
    for (char ch : line)
        if (ch != SESSION_MARK) clean += ch;
    send(c, clean.data(), clean.size());
}

// Answers left behind by an aborted client would otherwise be taken for ours.
void drain(CLIENT &c) {
    if (c.t.set.debug) fprintf(stderr, "clearing backend channel\n");
    char buf[READMAX];
    ssize_t n;
    while ((n = read(c.out_fd, buf, sizeof buf)) > 0)
        if (c.t.set.debug) fprintf(stderr, "%zd bytes removed\n", n);
    if (c.t.set.debug) fprintf(stderr, "backend channel is empty\n");
}

// Reads the daemon's output up to the SYNC byte that answers a `clisync`,
// showing it or throwing it away. The wait has no fixed count of empty
// reads: a command may run for long, and answers may wait in the daemon's
// queue for as long as our reader is slow; giving up early would silently
// lose them. It gives up only when the daemon is gone, after the same silence
// that ends an interactive session, on end of file or a read error, or at ^C;
// false then.
bool read_to_sync(CLIENT &c, bool shown) {
    using clock = std::chrono::steady_clock;
    auto last_data = clock::now();
    int empty = 0;
    char buf[READMAX];
    while (!interrupted) {
        ssize_t n = read(c.out_fd, buf, sizeof buf);
        if (n > 0) {
            if (!shown) {
                // What follows the first SYNC byte is already ours.
                const void *sync = memchr(buf, SYNC, static_cast<size_t>(n));
                if (sync) {
                    const char *rest = static_cast<const char *>(sync) + 1;
                    show(c, rest, buf + n - rest);
                    return true;
                }
            } else
                show(c, buf, n);
            if (c.t.set.debug) {
                fprintf(stderr, "%zd bytes %s\n", n, shown ? "read" : "removed");
                for (ssize_t i = 0; shown && i < n; ++i)
                    fprintf(stderr, "%0X ", static_cast<unsigned char>(buf[i]));
                if (shown) fprintf(stderr, "\n");
            }
            if (shown && buf[n - 1] == SYNC) {
                if (c.t.set.debug) fprintf(stderr, "SYNC character received\n");
                return true;
            }
            empty = 0;
            last_data = clock::now();
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
        if (++empty % 50 == 0 && !instance_running(c.t)) break;
        if (clock::now() - last_data >= std::chrono::seconds(c.idle_seconds)) break;
        pollfd p{c.out_fd, POLLIN, 0};
        timespec wait{0, 10'000'000};
        ppoll(&p, 1, &wait, &c.waitmask);
    }
    return false;
}

// Writes `text` into the daemon's input, throwing away what the daemon
// writes meanwhile; for the start of a session, before any answer is ours.
void send_discarding(CLIENT &c, const char *p, size_t n) {
    while (n > 0 && !interrupted) {
        pollfd fds[2] = {{c.in_fd, POLLOUT, 0}, {c.out_fd, POLLIN, 0}};
        if (ppoll(fds, 2, nullptr, &c.waitmask) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) drain(c);
        if (!(fds[0].revents & POLLOUT)) continue;
        ssize_t w = write(c.in_fd, p, n);
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// A fresh session. Answers left by an aborted client would otherwise be
// taken for ours: those in the pipe are thrown away at once, the two marks
// tell the daemon to drop those it still queues, and the SYNC byte that
// answers the `clisync` behind them comes after the last of them.
void session_start(CLIENT &c) {
    drain(c);
    static const char start[] = "\0\0! clisync\n";
    send_discarding(c, start, sizeof start - 1);
    c.in_session = true;
    read_to_sync(c, false);
    if (interrupted) leave(c, 0);
}

// End of a non-interactive client's input: asks for the SYNC byte and shows
// the answers until it arrives.
[[noreturn]] void finish(CLIENT &c) {
    if (c.t.set.debug) fprintf(stderr, "sending clisync\n");
    // The session ends before the request, which so runs outside any block
    // that the input left open.
    static const char request[] = "\0! clisync\n";
    send(c, request, sizeof request - 1);
    c.in_session = false;
    read_to_sync(c, true);
    leave(c, 0);
}

void open_channel(CLIENT &c) {
    c.in_fd = open(c.in_path.c_str(), O_RDWR | O_CLOEXEC);
    if (c.in_fd < 0) {
        fprintf(stderr, "cannot open control pipe %s\n", c.in_path.c_str());
        leave(c, 74);
    }
    // The session lock: one client per channel. Interactive sessions refuse
    // to share; scripted clients queue behind whoever holds it.
    if (c.tty) {
        if (lockf(c.in_fd, F_TLOCK, 0) != 0) {
            fprintf(stderr, "Torvane: interactive session already active\n");
            leave(c, 75);
        }
    } else {
        // Scripted clients queue one behind the other, but a script never
        // waits without end behind an operator's session, nor takes it over:
        // after SCRIPT_WAIT_SECONDS it gives up and says where to go.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(SCRIPT_WAIT_SECONDS);
        while (lockf(c.in_fd, F_TLOCK, 0) != 0) {
            if (errno != EACCES && errno != EAGAIN) {
                fprintf(stderr, "Torvane: problem obtaining non interactive lock\n");
                leave(c, 74);
            }
            if (interrupted) leave(c, 0);
            if (std::chrono::steady_clock::now() >= until) {
                fprintf(stderr, "Torvane: control channel busy for %d seconds, try auxctl\n",
                        SCRIPT_WAIT_SECONDS);
                leave(c, 75);
            }
            timespec pause{0, 50'000'000};
            nanosleep(&pause, nullptr);
        }
    }
    c.out_fd = open(c.out_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (c.out_fd < 0) {
        fprintf(stderr, "cannot open control pipe %s\n", c.out_path.c_str());
        leave(c, 74);
    }
}

void terminal_raw(CLIENT &c) {
    if (tcgetattr(STDIN_FILENO, &c.saved) != 0) return;
    termios raw = c.saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSADRAIN, &raw) == 0) c.raw = true;
}

void edit_byte(CLIENT &c) {
    unsigned char b = 0;
    ssize_t r = read(STDIN_FILENO, &b, 1);
    std::string echo;
    int n = cledit(c.ed, r == 1 ? b : -1, echo);
    write_all(STDOUT_FILENO, echo.data(), echo.size());
    if (n < 0) {
        fprintf(stderr, "... bye\n");
        leave(c, 0);
    }
    if (n > 0) {
        // Every line goes with its line end: two lines that reach the pipe
        // before the daemon reads it (a paste) must not run together.
        std::string line(c.ed.buf.data(), static_cast<size_t>(n));
        if (line.back() != '\n') line += '\n';
        send(c, line.data(), line.size());
        cl_line_done(c.ed);
    }
}

} // namespace

void ctl_session(Trv &t, const char *in_name, const char *out_name, unsigned idle_seconds) {
    CLIENT c(t);
    c.idle_seconds = idle_seconds;
    catch_signal(SIGINT, on_interrupt);
    catch_signal(SIGALRM, on_alarm);
    signal(SIGPIPE, SIG_IGN); // a closed standard output ends the session (show)

    if (!instance_running(t)) {
        fprintf(stderr, "Torvane: no peer available\n");
        leave(c, 69);
    }
    c.tty = isatty(STDIN_FILENO);
    if (c.tty) {
        if (t.set.instance == 0)
            fprintf(stderr, "Torvane: connected to PID %d\n", t.set.last_pid);
        else
            fprintf(stderr, "Torvane: connected to instance %d PID %d\n", t.set.instance,
                    t.set.last_pid);
    }
    c.in_path = instance_path(t, t.set.rundir, in_name);
    c.out_path = instance_path(t, t.set.rundir, out_name);
    open_channel(c);

    // From here on the signals only get in while we wait, so that one that
    // arrives just before a wait still ends it.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGALRM);
    sigprocmask(SIG_BLOCK, &block, &c.waitmask);
    sigdelset(&c.waitmask, SIGINT);
    sigdelset(&c.waitmask, SIGALRM);

    session_start(c);
    if (c.tty) {
        c.history = cl_history_path(instance_suffix(t.set.instance).c_str());
        cl_history_load(c.ed, c.history);
        terminal_raw(c);
        // An empty line, which the daemon answers with a prompt.
        send(c, "\n", 1);
    }

    for (;;) {
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(c.out_fd, &ready);
        bool line_waiting = !c.tty && c.lines.ready();
        if (!line_waiting) FD_SET(STDIN_FILENO, &ready);
        timespec now{0, 0};
        // After a signal the wait is over for good: what is still in the
        // pipe is shown, and the session ends once it is empty.
        bool signalled = interrupted || timed_out;
        int rc = -1;
        if (!signalled) {
            rc = pselect(c.out_fd + 1, &ready, nullptr, nullptr, line_waiting ? &now : nullptr,
                         &c.waitmask);
            if (rc < 0 && errno != EINTR) fprintf(stderr, "select error\n");
        }
        if ((rc < 0 || FD_ISSET(c.out_fd, &ready)) && relay(c) <= 0) output_ended(c);
        if (rc < 0) continue;

        if (c.tty) {
            if (FD_ISSET(STDIN_FILENO, &ready)) edit_byte(c);
            continue;
        }
        if (!line_waiting && FD_ISSET(STDIN_FILENO, &ready)) c.lines.fill(STDIN_FILENO);
        std::string line;
        if (c.lines.take(line))
            send_line(c, line);
        else if (c.lines.eof)
            finish(c);
    }
}

void ctl_client(Trv &t, const char *in_name, const char *out_name) {
    ctl_session(t, in_name, out_name, IDLE_SECONDS);
}

} // namespace trv
