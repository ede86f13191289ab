#include "trv/diag/commands.hpp"

#include "trv/command/command_state.hpp"
#include "trv/diag/rndtest.hpp"
#include "trv/diag/show.hpp"

namespace trv {

namespace {

constexpr COMMAND<CommandState> COMMANDS[] = {
    {"rndtest", 2, cmd_rndtest, nullptr}, {"show", 1, cmd_show, nullptr},
    {"show", 2, cmd_show, nullptr},       {"show", 3, cmd_show, nullptr},
    {"show", 4, cmd_show, nullptr},
};

} // namespace

std::span<const COMMAND<CommandState>> diag_commands() {
    return COMMANDS;
}

} // namespace trv
