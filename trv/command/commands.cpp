/*
 * Lists the command language's own commands as a constant table for registration. A word appears
 * once for each token count it accepts, because lookup requires an exact count. The revert handler
 * on a row serves the `no` form of that word and count. Aliases such as "?" and "wr" repeat the
 * handler of "help" and "save".
 */
#include "trv/command/commands.hpp"

#include "trv/command/check.hpp"
#include "trv/command/command_state.hpp"
#include "trv/command/help.hpp"
#include "trv/command/hostinfo.hpp"
#include "trv/command/interpreter.hpp"
#include "trv/command/item_cmds.hpp"
#include "trv/command/lifecycle.hpp"
#include "trv/command/nat_cmds.hpp"
#include "trv/command/params.hpp"
#include "trv/command/vrrp_cmds.hpp"
#include "trv/command/writer.hpp"

namespace trv {

namespace {

// A lone "}" line ends the block that a `{` word such as `gateway {` opened.
void cmd_close_block(CommandState &t, int, char **, Out &) {
    block_clear(t);
}

// Word, token count (the word included), handler and revert (for `no`).
constexpr COMMAND<CommandState> COMMANDS[] = {
    {"check", 1, cmd_check, nullptr},
    {"commit", 3, cmd_commit, nullptr},
    {"disable", 3, cmd_disable, nullptr},
    {"edit", 3, cmd_edit, nullptr},
    {"enable", 3, cmd_enable, nullptr},
    {"gateway", 1, cmd_gateway, cmd_no_gateway},
    {"gateway", 2, cmd_gateway, nullptr},
    {"gateway", 3, cmd_gateway, nullptr},
    {"help", 1, cmd_help, nullptr},
    {"help", 2, cmd_help, nullptr},
    {"?", 1, cmd_help, nullptr},
    {"?", 2, cmd_help, nullptr},
    {"hostname", 2, cmd_hostname, cmd_no_hostname},
    {"network", 3, cmd_network, nullptr},
    {"network", 4, cmd_network, nullptr},
    {"register", 3, cmd_register, nullptr},
    {"remark", 2, cmd_remark, cmd_no_remark},
    {"route", 2, cmd_route, nullptr},
    {"route", 4, cmd_route, cmd_no_route},
    {"save", 1, cmd_save, nullptr},
    {"wr", 1, cmd_save, nullptr},
    {"server", 3, cmd_server, nullptr},
    {"server", 4, cmd_server, nullptr},
    {"set", 2, param_set, nullptr},
    {"set", 3, param_set, nullptr},
    {"softdisable", 3, cmd_softdisable, nullptr},
    {"target", 3, cmd_target, nullptr},
    {"target", 4, cmd_target, nullptr},
    {"tnat", 2, cmd_tnat, nullptr},
    {"tnat", 5, cmd_tnat, cmd_no_tnat},
    {"vrrp", 2, cmd_vrrp, nullptr},
    {"vrrp", 3, cmd_vrrp, nullptr},
    {"unregister", 3, cmd_unregister, nullptr},
    {"}", 1, cmd_close_block, nullptr},
};

} // namespace

// The span views the static array, so it stays valid for the program's lifetime.
std::span<const COMMAND<CommandState>> command_commands() {
    return COMMANDS;
}

} // namespace trv
