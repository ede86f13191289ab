#pragma once

namespace trv {

struct CommandState;
class Out;

void param_set(CommandState &t, int argc, char **argv, Out &out); // the `set` command
void param_show(const CommandState &t, Out &out);                 // `show parameters`
// Every parameter with its bounds and default, for the trv.conf(5) page.
void param_manual(Out &out);

} // namespace trv
