// The command table, the one registry for the configuration file and the
// control sessions: every module's table, and the process's own commands.
#include "trv/command/commands.hpp"
#include "trv/command/cmdhash.hpp"
#include "trv/common/out.hpp"
#include "trv/common/process_exit.hpp"
#include "trv/common/reply.hpp"
#include "trv/diag/commands.hpp"
#include "trv/engine/commands.hpp"
#include "trv/process/process.hpp"
#include "trv/process/trv.hpp"

namespace trv {

namespace {

void cmd_stop(CommandState &t, int, char **, Out &out) {
    out.put("ok\n");
    out.flush();
    process_exit(t, 0);
}

void cmd_exit(CommandState &, int, char **, Out &out) {
    out.put("please type EOF to exit\n");
}

// Word, token count (the word included), handler and revert (for `no`).
constexpr COMMAND<CommandState> COMMANDS[] = {
    {"clisync", 1, cmd_clisync, nullptr}, {"exit", 1, cmd_exit, nullptr},
    {"quit", 1, cmd_exit, nullptr},       {"stop", 1, cmd_stop, nullptr},
    {"shutdown", 1, cmd_stop, nullptr},
};

} // namespace

void cmd_register_all(Trv &t) {
    cmdh_insert_table<EngineState>(t.cmds, engine_commands());
    cmdh_insert_table<CommandState>(t.cmds, command_commands());
    cmdh_insert_table<CommandState>(t.cmds, diag_commands());
    cmdh_insert_table<CommandState>(t.cmds, COMMANDS);
}

} // namespace trv
