/*
 * The hostname and remark commands store or clear a text field of the interpreter state. Each
 * keeps a flag telling whether that field holds text, and the prompt shows the host name only
 * while its flag is set.
 */
#include "trv/command/hostinfo.hpp"

#include "trv/command/command_state.hpp"
#include "trv/command/interpreter.hpp"

namespace trv {

namespace {
// The flag follows the stored text, so the empty value of the no forms sets it to 0. A refused
// value leaves both the field and the flag as they were.
void store(CommandState &t, char (&field)[64], int &mark, const char *value, Out &out) {
    if (cmd_store_text(t, field, value, out)) mark = field[0] != '\0';
}
} // namespace

void cmd_hostname(CommandState &t, int, char **argv, Out &out) {
    store(t, t.interp.hostname, t.interp.hostname_set, argv[1], out);
}

void cmd_no_hostname(CommandState &t, int, char **, Out &out) {
    store(t, t.interp.hostname, t.interp.hostname_set, "", out);
}

void cmd_remark(CommandState &t, int, char **argv, Out &out) {
    store(t, t.interp.remark, t.interp.remark_set, argv[1], out);
}

void cmd_no_remark(CommandState &t, int, char **, Out &out) {
    store(t, t.interp.remark, t.interp.remark_set, "", out);
}

} // namespace trv
