/*
 * Gathers the diagnostic commands into one constant table that diag_commands hands out as a span,
 * each row giving a word, a number and its handlers.
 */
#include "trv/diag/commands.hpp"

#include "trv/command/command_state.hpp"
#include "trv/diag/benchmark.hpp"
#include "trv/diag/dump_cmds.hpp"
#include "trv/diag/rndtest.hpp"
#include "trv/diag/show.hpp"
#include "trv/diag/snapshot.hpp"

namespace trv {

namespace {

// Only dump has a second handler, cmd_no_dump; every other row leaves it null.
constexpr COMMAND<CommandState> COMMANDS[] = {
    {"benchmark", 3, cmd_benchmark, nullptr},
    {"dump", 3, cmd_dump, cmd_no_dump},
    {"sessiondump", 2, cmd_sessiondump, nullptr},
    {"snapshot", 2, cmd_snapshot, nullptr},
    {"rndtest", 2, cmd_rndtest, nullptr},
    {"show", 1, cmd_show, nullptr},
    {"show", 2, cmd_show, nullptr},
    {"show", 3, cmd_show, nullptr},
    {"show", 4, cmd_show, nullptr},
    {"show", 5, cmd_show, nullptr}, // show flow
    {"show", 6, cmd_show, nullptr},
};

} // namespace

std::span<const COMMAND<CommandState>> diag_commands() {
    return COMMANDS;
}

} // namespace trv
