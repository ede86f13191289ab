#include "trv/diag/snapshot.hpp"

#include "trv/command/check.hpp"
#include "trv/command/command_state.hpp"
#include "trv/common/clock.hpp"
#include "trv/common/out.hpp"
#include "trv/common/reply.hpp"
#include "trv/diag/show.hpp"
#include "trv/engine/sessions.hpp"
#include "trv/engine/workers.hpp"
#include "trv/health/spawn.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <optional>

namespace trv {

namespace {

// Rows written between two turns of the frames: about a millisecond (a
// million take half a second, more than a receive ring holds at full rate).
constexpr int SLICE_ROWS = 1024;
// An OS command that has not ended by then is stopped; its section keeps
// what it printed.
constexpr auto OS_COMMAND_LIMIT = std::chrono::seconds(10);

constexpr const char *OS_COMMANDS[] = {"uname -a", "ifconfig -a", "arp -an", "netstat -rn",
                                       "cat /etc/sysctl.conf"};
constexpr const char *SHOWS_A[] = {"arphash", "gateway", "interfaces"};          // 7 to 9
constexpr const char *SHOWS_B[] = {"log", "machash", "nat", "networks"};         // 11 to 14
constexpr const char *SHOWS_C[] = {"parameters", "servers", "stinfo", "targets", // 16 to 24
                                   "uptime",     "version", "vips",   "vrrp",    "instance"};

int open_for_writing(CommandState &t, Out &out, const char *path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) cmd_fail(t, out, "cannot open %s for writing\n", path);
    return fd;
}

void serve(CommandState &t) {
    if (t.serve_frames) t.serve_frames(t);
}

// Runs `command` through the shell and copies its standard output to `file`,
// serving frames while it runs, like every other wait of the main thread.
// A command that cannot be started leaves nothing.
void os_command(CommandState &t, const char *command, Out &file) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    pid_t pid = spawn_shell(command, -1, p[1]);
    close(p[1]);
    if (pid < 0) {
        close(p[0]);
        return;
    }
    auto deadline = std::chrono::steady_clock::now() + OS_COMMAND_LIMIT;
    char buf[4096];
    for (;;) {
        pollfd pf{p[0], POLLIN, 0};
        int r = poll(&pf, 1, 5);
        if (r > 0) {
            ssize_t n = read(p[0], buf, sizeof buf);
            if (n > 0) {
                file.write(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0 || errno != EINTR) break; // end of its output
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(-pid, SIGKILL);
            break;
        }
        serve(t);
    }
    close(p[0]);
    // Its output has ended; the shell ends with it, or is handed over.
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) != 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    spawn_orphan(pid);
}

void show_section(CommandState &t, Out &file, int n, const char *item) {
    file.print("TRV%02d [show %s]\n", n, item);
    show_named(t, file, item);
}

} // namespace

void session_rows(CommandState &t, Out &out) {
    st_show_header(out);
    // The cursor follows the walk; an entry that expires while it points at
    // it moves it on (st_scan_step), and new sessions go in before it. The
    // frames waiting are served between two slices; a worker's table is
    // read while the workers wait, a slice at a time.
    auto rows = [&](EngineState &e) {
        SESSIONTABLE &st = e.sessions;
        {
            WorkersParked parked(t);
            st.dump_cursor = st.all;
        }
        for (bool more = true; more;) {
            {
                std::optional<WorkersParked> parked;
                if (&e != &t) parked.emplace(t);
                unsigned now = uptime_peek(t);
                for (int i = 0; i < SLICE_ROWS && st.dump_cursor; ++i) {
                    const SESSION &s = st_entry(st, st.dump_cursor);
                    st.dump_cursor = s.all_next;
                    st_show_row(t, s, now, out);
                }
                more = st.dump_cursor != 0;
            }
            if (more) serve(t);
        }
    };
    // The workers may change while the main thread serves: each is looked
    // up by its number again.
    rows(t);
    for (size_t k = 0; k < t.wk.list.size(); ++k) rows(t.wk.list[k]->e);
}

void cmd_sessiondump(CommandState &t, int, char **argv, Out &out) {
    int fd = open_for_writing(t, out, argv[1]);
    if (fd < 0) return;
    workers_fold(t);
    int count = sessions_sum(t);
    out.print("dumping %d sessions to %s ...", count, argv[1]);
    out.flush();
    {
        FdOut file(fd);
        session_rows(t, file);
    } // flushed and closed
    out.put("... done.\n");
}

void cmd_snapshot(CommandState &t, int, char **argv, Out &out) {
    int fd = open_for_writing(t, out, argv[1]);
    if (fd < 0) return;
    FdOut file(fd);
    Out *saved = t.interp.cmd_out;
    t.interp.cmd_out = &file;

    file.print("TRV%02d [check]\n", 0);
    char check[] = "check";
    char *check_argv[] = {check, nullptr};
    cmd_check(t, 1, check_argv, file);

    out.put("collecting OS data    ...");
    out.flush();
    int n = 1;
    for (const char *command : OS_COMMANDS) {
        file.print("TRV%02d [%s]\n", n++, command);
        file.flush(); // ahead of the command's own output
        os_command(t, command, file);
    }
    out.put("... done.\n");

    out.put("dumping configuration ...");
    show_section(t, file, 6, "conf");
    out.put("... done.\n");

    out.put("collecting TRV data   ...");
    n = 7;
    for (const char *item : SHOWS_A) show_section(t, file, n++, item);
    n = 11;
    for (const char *item : SHOWS_B) show_section(t, file, n++, item);
    n = 16;
    for (const char *item : SHOWS_C) show_section(t, file, n++, item);
    out.put("... done.\n");

    file.print("TRV%02d [sessiondump]\n", 25);
    out.put("dumping sessiontable  ...");
    out.flush();
    session_rows(t, file);
    out.put("... done.\n");

    file.print("TRV%02d EOF\n", 26);
    file.flush();
    file.close_fd();
    t.interp.cmd_out = saved;
}

} // namespace trv
