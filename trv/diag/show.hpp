#pragma once

namespace trv {

struct CommandState;
class Out;

void cmd_show(CommandState &t, int argc, char **argv, Out &out);
// The output of `show <item>` for an item named in full, as the show
// command gives it (an item still to come says so).
void show_named(CommandState &t, Out &out, const char *item);
// The product banner of `show version` and of the usage text.
void show_banner(const CommandState &t, Out &out);

} // namespace trv
