#include "trv/command/interpreter.hpp"
#include "trv/common/eventlog.hpp"
#include "trv/common/out.hpp"
#include "trv/common/process_exit.hpp"
#include "trv/engine/interfaces.hpp"
#include "trv/process/cledit.hpp"
#include "trv/process/process.hpp"
#include "trv/process/trv.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace trv {

namespace {
// The longest command line the channel runs: what the client's line editor
// holds. A longer line is refused whole, however it arrives: cut into pieces,
// its tail would run as a command of its own.
constexpr size_t LINE_MAX_CHARS = CL_LINEMAX;

// The NUL byte marks where a client session begins and ends: a client
// writes one as it starts and as it ends, and no command line carries one
// (the client removes them from what it sends). Whatever a session left (a
// line without its line end, an open block) goes at the mark, so the next
// session starts afresh even after a client that was killed.
constexpr char SESSION_MARK = '\0';
constexpr std::string_view LINE_ENDS{"\r\n\0", 3}; // and the mark

// A channel whose client has this much of its answers still to read is not
// read itself until the client catches up: a script that writes commands
// faster than it reads the answers waits for them in its own pipe instead
// of in the daemon's memory.
constexpr size_t CTL_READ_PAUSE = size_t(4) << 20;

// One read may hold a hundred lines, each a table of a thousand rows: the
// frames that arrive meanwhile are served between two lines once this much
// time has passed, as between the slices of a long listing.
constexpr long SERVE_AFTER_NS = 2'000'000;

long monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1'000'000'000L + ts.tv_nsec;
}

int open_fifo(Trv &t, const std::string &path) {
    // Read and write: the daemon holds both ends, so clients never see end of
    // file or a broken pipe.
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        log_msg(t, 0, "cannot open control pipe %s", path.c_str());
        process_exit(t, 71);
    }
    if (t.set.debug) log_msg(t, 7, "%s opened...", path.c_str());
    return fd;
}
} // namespace

void ctl_open(Trv &t, const char *in_name, const char *out_name) {
    int index = if_slot_take(t);
    if (index < 0) return;
    std::string in_path = instance_path(t, t.set.rundir, in_name);
    std::string out_path = instance_path(t, t.set.rundir, out_name);
    // Create both pipes before opening either, as a client expects both.
    for (const std::string *p : {&in_path, &out_path})
        if (mkfifo(p->c_str(), 0600) != 0 && errno != EEXIST) {
            log_msg(t, 0, "cannot create control pipe %s, errno=%d", p->c_str(), errno);
            process_exit(t, 71);
        }
    int in_fd = open_fifo(t, in_path);
    int out_fd = open_fifo(t, out_path);
    // Answers are written without blocking: what the pipe does not take
    // waits in the channel's queue (QueuedOut).
    fcntl(out_fd, F_SETFL, fcntl(out_fd, F_GETFL) | O_NONBLOCK);

    INTERFACE &s = t.ifs.slots[index];
    s.kind = IF_COMMAND;
    s.len = 0;
    s.fd = in_fd;
    s.write_fd = out_fd;
    s.output = std::make_unique<QueuedOut>(out_fd);
    t.ctl[index] = CTLSESSION{};
    snprintf(s.name, sizeof s.name, "command");
    s.index = index;
    if (index == t.ifs.count) ++t.ifs.count;
    t.ifs.changed = 1;
}

bool ctl_reading(const INTERFACE &slot) {
    return !slot.output || slot.output->queued() < CTL_READ_PAUSE;
}

namespace {
// The client stopped reading and its answers passed the queue's bound: the
// session ends here, as at a mark, and says so in the log and, for when its
// client reads again, in the pipe. Its lines up to the next mark are skipped:
// they would only be answered into the void.
void end_session(Trv &t, INTERFACE &slot, CTLSESSION &session) {
    QueuedOut &out = *slot.output;
    log_msg(t, 3,
            "control session ended: its client left %llu bytes of answers unread (the "
            "channel queues at most %zu MiB)",
            out.overflow(), out.limit() >> 20);
    out.discard();
    out.put("\n  ERROR: session ended: answers not read\n");
    out.flush();
    session.carry.clear();
    session.overlong = 0;
    session.ended = true;
    block_clear(t);
}
} // namespace

void ctl_input(Trv &t, INTERFACE &slot, const char *text, int length) {
    CTLSESSION &session = t.ctl[&slot - t.ifs.slots];
    if (t.set.debug) printf("command line len %d received: [%s]\n", length, text);
    std::string data = std::move(session.carry);
    session.carry.clear();
    data.append(text, static_cast<size_t>(length));

    // Each channel keeps its own block: lines of the other channel, or of a
    // later session, never run inside it.
    block_set(t, session.block_item.c_str(), session.block_index.c_str());
    QueuedOut &out = *slot.output;
    size_t pos = 0;
    if (session.after_cr && !data.empty()) {
        if (data[0] == '\n') pos = 1; // CR LF cut in two by the reads
        session.after_cr = false;
    }
    bool after_mark = session.after_mark && pos == 0;
    long served = monotonic_ns();
    bool ran = false; // a command ran since the frames were last served

    // Every line is executed, empty ones too: an empty line closes a block,
    // and a script's empty line must not vanish because it reached the pipe
    // together with its neighbours. CR LF is one line end. A line runs only
    // once its line end has come, and only whole.
    while (pos < data.size()) {
        if (session.ended) {
            pos = data.find(SESSION_MARK, pos);
            if (pos == std::string::npos) break;
            session.ended = false;
        }
        size_t end = data.find_first_of(LINE_ENDS, pos);
        if (end == std::string::npos) {
            size_t rest = data.size() - pos;
            if (session.overlong != 0)
                session.overlong += rest;
            else if (rest > LINE_MAX_CHARS)
                session.overlong = rest;
            else
                session.carry.assign(data, pos, rest);
            after_mark = false;
            break;
        }
        size_t n = end - pos;
        if (data[end] == SESSION_MARK) {
            session.overlong = 0;
            block_clear(t);
            // Two marks in a row: a client starts afresh, or one that leaves
            // early says that nobody will read the answers still queued.
            if (n == 0 && after_mark) out.discard();
            after_mark = n != 0 || !after_mark;
        } else if (session.overlong != 0 || n > LINE_MAX_CHARS) {
            cmd_fail(t, out, "line too long: %zu characters, at most %zu", session.overlong + n,
                     LINE_MAX_CHARS);
            cmd_prompt(t, out);
            session.overlong = 0;
            after_mark = false;
        } else {
            std::string piece = data.substr(pos, n);
            if (t.set.debug) printf("processing [%s]\n", piece.c_str());
            cmd_execute(t, piece.c_str(), out);
            after_mark = false;
            ran = true;
        }
        if (out.overflow() != 0) {
            end_session(t, slot, session);
            after_mark = false;
        }
        pos = end + 1;
        if (data[end] == '\r') {
            if (pos == data.size())
                session.after_cr = true;
            else if (data[pos] == '\n')
                ++pos;
        }
        // Only between two lines: after the read's last line the loop
        // serves the frames itself.
        if (ran && pos < data.size() && t.serve_frames &&
            monotonic_ns() - served > SERVE_AFTER_NS) {
            t.serve_frames(t);
            served = monotonic_ns();
        }
        ran = false;
    }
    session.after_mark = after_mark;
    session.block_item = t.interp.block_item;
    session.block_index = t.interp.block_index;
    block_clear(t);
}

void cmd_clisync(CommandState &, int, char **, Out &out) {
    out.flush();
    out.write("", 1);
    out.flush();
}

} // namespace trv
