#pragma once

namespace trv {

struct CommandState;
class Out;

void cmd_show(CommandState &t, int argc, char **argv, Out &out);
// The product banner of `show version` and of the usage text.
void show_banner(const CommandState &t, Out &out);

} // namespace trv
