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

    char line[1023];
    int lineno = 0;
    while (fgets(line, sizeof line, f)) {
        ++lineno;
        size_t n = strlen(line);
        if (lineno <= 2 && strncmp(line, "//", 2) == 0 && n > 10) {
            std::string head(line + 10);
            if (!head.empty() && head.back() == '\n') head.pop_back();
            if (lineno == 1)
                log_msg(t, 6, "%s", head.c_str());
            else
                log_msg(t, 6, "configuration saved by %s", head.c_str());
        }
        if (run_quiet(t, line, null)) {
            log_msg(t, 3, "ERROR %s line %d: %s", path.c_str(), lineno, t.interp.cmd_errtext);
            t.interp.config_errors = 1;
        }
    }

    t.interp.config_loading = 0;
    // A block left open at the end of the file stays open for the first
    // control session, but it must not swallow the check: run the check
    // outside it.
    std::string item = t.interp.block_item, index = t.interp.block_index;
    block_clear(t);
    bool check_failed = run_quiet(t, "check", null);
    block_set(t, item.c_str(), index.c_str());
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
