#include "trv/command/command_state.hpp"
#include "trv/command/interpreter.hpp"
#include "trv/common/eventlog.hpp"
#include "trv/common/out.hpp"
#include "trv/common/process_exit.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>

namespace trv {

namespace {
constexpr size_t LINE_MAX_CHARS = CONF_LINE_MAX;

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
bool run_quiet(CommandState &t, const char *line, Out &null) {
    t.cmd_errtext[0] = '\0';
    cmd_execute(t, line, null);
    return t.cmd_errtext[0] != '\0';
}
} // namespace

namespace {
// Where the errors of a configuration file go: the log of a starting daemon,
// or the operator's terminal for an offline check.
struct ErrorSink {
    const std::string &path;
    FILE *terminal; // nullptr: the log
    void operator()(CommandState &t, int lineno, const char *fmt, ...) const
        __attribute__((format(printf, 4, 5))) {
        char text[1200];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
        ++t.interp.config_errors;
        if (terminal) {
            size_t n = strlen(text);
            if (n && text[n - 1] == '\n') text[n - 1] = '\0';
            if (lineno)
                fprintf(terminal, "%s:%d: %s\n", path.c_str(), lineno, text);
            else
                fprintf(terminal, "%s: %s\n", path.c_str(), text);
        } else if (lineno) {
            log_msg(t, 3, "ERROR %s line %d: %s", path.c_str(), lineno, text);
        } else {
            log_msg(t, 3, "ERROR %s: %s", path.c_str(), text);
        }
    }
};

// Runs every line of `f`, then the configuration check; the count of errors
// is in config_errors.
void load_lines(CommandState &t, FILE *f, const ErrorSink &error) {
    int nfd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nfd < 0) {
        log_msg(t, 0, "cannot open /dev/null in load_config()");
        t.os->exit(69);
    }
    FdOut null(nfd);
    std::string line;
    int lineno = 0;
    for (long length; (length = read_line(f, line)) >= 0;) {
        ++lineno;
        if (static_cast<size_t>(length) > LINE_MAX_CHARS) {
            error(t, lineno, "line too long: %ld characters, at most %zu", length, LINE_MAX_CHARS);
            continue;
        }
        if (!error.terminal && lineno <= 2 && line.compare(0, 2, "//") == 0 && line.size() >= 10) {
            const char *head = line.c_str() + 10;
            if (lineno == 1)
                log_msg(t, 6, "%s", head);
            else
                log_msg(t, 6, "configuration saved by %s", head);
        }
        if (run_quiet(t, line.c_str(), null)) error(t, lineno, "%s", t.cmd_errtext);
    }
    t.interp.config_loading = 0;
    // A block left open at the end of the file ends with it: neither the
    // check nor the control channel's first session may run inside it.
    block_clear(t);
    if (run_quiet(t, "check", null)) error(t, 0, "%s", t.cmd_errtext);
}
} // namespace

void load_config(CommandState &t) {
    std::string path = instance_path(t, t.set.confdir, "trv%s.conf");
    FILE *f = fopen(path.c_str(), "re");
    if (!f) {
        t.interp.config_loading = 0;
        return;
    }
    log_msg(t, 6, "loading %s", path.c_str());
    load_lines(t, f, ErrorSink{path, nullptr});
    fclose(f);
    if (t.interp.config_errors)
        log_msg(t, 3, "%s loaded with ERRORs", path.c_str());
    else
        log_msg(t, 6, "%s successfully loaded", path.c_str());
}

int config_check_file(CommandState &t, const char *file, FILE *terminal) {
    std::string path = file;
    FILE *f = fopen(file, "re");
    if (!f) {
        fprintf(terminal, "%s: %s\n", file, strerror(errno));
        return -1;
    }
    load_lines(t, f, ErrorSink{path, terminal});
    fclose(f);
    return t.interp.config_errors;
}

} // namespace trv
