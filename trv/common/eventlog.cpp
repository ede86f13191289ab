#include "trv/common/eventlog.hpp"

#include "trv/common/out.hpp"
#include "trv/common/trv.hpp"

#include <cstdarg>
#include <cstdio>
#include <syslog.h>

namespace trv {

void log_msg(Trv &t, int level, const char *fmt, ...) {
    std::lock_guard<std::mutex> g(t.global_lock);
    va_list ap;
    if (t.log.use_syslog) {
        va_start(ap, fmt);
        vsyslog(level, fmt, ap);
        va_end(ap);
    }
    snprintf(t.log.log_line, sizeof t.log.log_line, "%d ", level);
    va_start(ap, fmt);
    vsnprintf(t.log.log_line + 2, 126, fmt, ap);
    va_end(ap);
    log_append(t);
}

void log_append(Trv &t) {
    time_t now = t.os->now();
    struct tm tm;
    localtime_r(&now, &tm);
    char *e = t.log.entries[t.log.windex];
    snprintf(e, 159, "%4d/%02d/%02d %02d:%02d:%02d %s", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, t.log.log_line);
    if (t.set.debug) fprintf(stderr, "%s\n", e);
    t.log.windex = (t.log.windex + 1) % LOGRING_LINES;
}

void log_show(const Trv &t, Out &out) {
    // The write index is read again after every printed line, so lines that
    // other threads add meanwhile extend the listing rather than tearing it.
    int w = t.log.windex;
    int i = (w + 1) % LOGRING_LINES;
    while (i != w) {
        if (t.log.entries[i][0] != '\0') {
            out.print("  %s\n", t.log.entries[i]);
            w = t.log.windex;
        }
        i = (i + 1) % LOGRING_LINES;
    }
}

} // namespace trv
