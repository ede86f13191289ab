#include "trv/command/hostinfo.hpp"

#include "trv/command/command_state.hpp"

#include <cstdio>

namespace trv {

namespace {
void store(char (&field)[64], int &mark, const char *value) {
    snprintf(field, sizeof field, "%s", value);
    mark = field[0] != '\0';
}
} // namespace

void cmd_hostname(CommandState &t, int, char **argv, Out &) {
    store(t.interp.hostname, t.interp.hostname_set, argv[1]);
}

void cmd_no_hostname(CommandState &t, int, char **, Out &) {
    store(t.interp.hostname, t.interp.hostname_set, "");
}

void cmd_remark(CommandState &t, int, char **argv, Out &) {
    store(t.interp.remark, t.interp.remark_set, argv[1]);
}

void cmd_no_remark(CommandState &t, int, char **, Out &) {
    store(t.interp.remark, t.interp.remark_set, "");
}

} // namespace trv
