#include "trv/common/eventlog.hpp"
#include "trv/common/out.hpp"
#include "trv/common/process_exit.hpp"
#include "trv/common/trv.hpp"
#include "trv/config/interpreter.hpp"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>

namespace trv {

namespace {
// The longest line of the configuration file. A longer one is refused whole:
// cut into pieces, its tail would run as a command of its own.
constexpr size_t LINE_MAX_CHARS = 1022;

// Reads one line into `line`, without its line feed and cut after
// LINE_MAX_CHARS + 1 characters, so that a line of any length costs no more
// memory. Returns the line's whole length, or -1 at the end of the file.
long read_line(FILE *f, std::string &line) {
    line.clear();
    size_t n = 0;
    int c;
    while ((c = getc(f)) != EOF && c != '\n')
        if (n++ <= LINE_MAX_CHARS) line += static_cast<char>(c);
    if (c == EOF && n == 0) return -1;
    return static_cast<long>(n);
}

// Runs one line with its output discarded; an error is caught via cmd_errtext.
bool run_quiet(Trv &t, const char *line, Out &null) {
    t.interp.cmd_errtext[0] = '\0';
    cmd_execute(t, line, null);
    return t.interp.cmd_errtext[0] != '\0';
}
} // namespace

void load_config(Trv &t) {
    int nfd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nfd < 0) {
        log_msg(t, 0, "cannot open /dev/null in load_config()");
        t.os->exit(69);
    }
    FdOut null(nfd);
    std::string path = instance_path(t, t.set.confdir, "trv%s.conf");
    FILE *f = fopen(path.c_str(), "re");
    if (!f) {
        t.interp.config_loading = 0;
        return;
    }
    log_msg(t, 6, "loading %s", path.c_str());

    std::string line;
    int lineno = 0;
    for (long length; (length = read_line(f, line)) >= 0;) {
        ++lineno;
        if (static_cast<size_t>(length) > LINE_MAX_CHARS) {
            log_msg(t, 3, "ERROR %s line %d: line too long: %ld characters, at most %zu",
                    path.c_str(), lineno, length, LINE_MAX_CHARS);
            t.interp.config_errors = 1;
            continue;
        }
        if (lineno <= 2 && line.compare(0, 2, "//") == 0 && line.size() >= 10) {
            const char *head = line.c_str() + 10;
            if (lineno == 1)
                log_msg(t, 6, "%s", head);
            else
                log_msg(t, 6, "configuration saved by %s", head);
        }
        if (run_quiet(t, line.c_str(), null)) {
            log_msg(t, 3, "ERROR %s line %d: %s", path.c_str(), lineno, t.interp.cmd_errtext);
            t.interp.config_errors = 1;
        }
    }

    t.interp.config_loading = 0;
    // A block left open at the end of the file ends with it: neither the
    // check nor the control channel's first session may run inside it.
    block_clear(t);
    bool check_failed = run_quiet(t, "check", null);
    if (check_failed) {
        log_msg(t, 3, "ERROR %s: %s", path.c_str(), t.interp.cmd_errtext);
        t.interp.config_errors = 1;
    }
    if (t.interp.config_errors)
        log_msg(t, 3, "%s loaded with ERRORs", path.c_str());
    else
        log_msg(t, 6, "%s successfully loaded", path.c_str());
    fclose(f);
}

} // namespace trv
