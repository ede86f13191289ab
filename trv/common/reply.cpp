/*
 * Stores a command failure's message in cmd_errtext and prints it as an indented ERROR line; an
 * empty message prints nothing.
 */
#include "trv/common/reply.hpp"

#include "trv/common/core.hpp"
#include "trv/common/out.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace trv {

void cmd_error(CoreState &t, Out &out) {
    char *e = t.cmd_errtext;
    if (e[0] == '\0') return;
    size_t n = strlen(e);
    // Drops one trailing newline, since the format adds its own.
    if (e[n - 1] == '\n') e[n - 1] = '\0';
    out.print("  ERROR: %s\n", e);
}

void cmd_fail(CoreState &t, Out &out, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(t.cmd_errtext, sizeof t.cmd_errtext, fmt, ap);
    va_end(ap);
    cmd_error(t, out);
}

} // namespace trv
