// The configuration commands of networks, servers, targets, the gateway and
// routes, and what they share.
#pragma once

#include "trv/command/cmdhash.hpp"
#include "trv/command/interpreter.hpp"
#include "trv/config/parse.hpp"

#include <cstddef>

namespace trv {

struct CommandState;
class Out;

void cmd_server(CommandState &t, int argc, char **argv, Out &out);
void cmd_target(CommandState &t, int argc, char **argv, Out &out);
void cmd_network(CommandState &t, int argc, char **argv, Out &out);
void cmd_gateway(CommandState &t, int argc, char **argv, Out &out);
void cmd_no_gateway(CommandState &t, int argc, char **argv, Out &out);
void cmd_route(CommandState &t, int argc, char **argv, Out &out);
void cmd_no_route(CommandState &t, int argc, char **argv, Out &out);

// `<item> <n> {` opens the item's block and `<item> <n> }` closes it; any
// other three-token line is an argument error.
void item_braces(CommandState &t, char **argv, Out &out);
// any / tcp / udp; false (and the error) for anything else.
bool item_protocol(CommandState &t, const char *v, int &protocol, Out &out);

// A free text: `none` or an empty value clears it, else it is cut to fit;
// refused when it could not be saved as it is.
template <size_t N>
void item_text(CommandState &t, char (&field)[N], const char *v, Out &out) {
    if (abbrev_match(v, "none"))
        field[0] = '\0';
    else
        cmd_store_text(t, field, v, out);
}

} // namespace trv
