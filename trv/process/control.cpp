#include "trv/common/eventlog.hpp"
#include "trv/common/out.hpp"
#include "trv/common/process_exit.hpp"
#include "trv/common/trv.hpp"
#include "trv/config/interpreter.hpp"
#include "trv/engine/interfaces.hpp"
#include "trv/process/process.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trv {

namespace {
// A command line longer than this without a line end is executed as it is
// rather than held back for more.
constexpr size_t CARRY_MAX = 32768;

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
    // Answers are written without blocking; FdOut bounds the wait when the
    // pipe is full and nobody reads it.
    fcntl(out_fd, F_SETFL, fcntl(out_fd, F_GETFL) | O_NONBLOCK);

    INTERFACE &s = t.ifs.slots[index];
    s.kind = IF_COMMAND;
    s.len = 0;
    s.fd = in_fd;
    s.write_fd = out_fd;
    s.output = std::make_unique<FdOut>(out_fd);
    snprintf(s.name, sizeof s.name, "command");
    s.index = index;
    if (index == t.ifs.count) ++t.ifs.count;
    t.ifs.changed = 1;
}

void ctl_input(Trv &t, INTERFACE &slot, const char *text, int length) {
    if (t.set.debug) printf("command line len %d received: [%s]\n", length, text);
    std::string data = std::move(slot.carry);
    slot.carry.clear();
    data.append(text, static_cast<size_t>(length));

    // A read that filled the whole buffer while more is waiting may have cut
    // a line in two: hold its unfinished end until the rest arrives. A read
    // that drained the pipe ends where a client's write ended.
    if (length == FRAME_READMAX && !data.empty() && data.back() != '\n' && data.back() != '\r') {
        int pending = 0;
        if (ioctl(slot.fd, FIONREAD, &pending) == 0 && pending > 0) {
            size_t cut = data.find_last_of("\r\n");
            size_t start = cut == std::string::npos ? 0 : cut + 1;
            if (data.size() - start < CARRY_MAX) {
                slot.carry = data.substr(start);
                data.resize(start);
            }
        }
    }

    // Every line is executed, empty ones too: an empty line closes a block,
    // and a script's empty line must not vanish because it reached the pipe
    // together with its neighbours. CR LF is one line end.
    Out &out = *slot.output;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t end = data.find_first_of("\r\n", pos);
        if (end == std::string::npos) end = data.size();
        std::string piece = data.substr(pos, end - pos);
        if (t.set.debug) printf("processing [%s]\n", piece.c_str());
        cmd_execute(t, piece.c_str(), out);
        pos = end + 1;
        if (end + 1 < data.size() && data[end] == '\r' && data[end + 1] == '\n') ++pos;
    }
}

void cmd_clisync(Trv &, int, char **, Out &out) {
    out.flush();
    out.write("", 1);
    out.flush();
}

} // namespace trv
