// The commands of the engine's tables and interfaces.
#pragma once

namespace trv {

struct CommandState;
class Out;

void cmd_arp(CommandState &t, int argc, char **argv, Out &out);
void cmd_no_arp(CommandState &t, int argc, char **argv, Out &out);
void cmd_vip(CommandState &t, int argc, char **argv, Out &out);
// `l2switch` and `no l2switch`: switch frames between the interfaces like a
// learning bridge, or not.
void cmd_l2switch(CommandState &t, int argc, char **argv, Out &out);
void cmd_no_l2switch(CommandState &t, int argc, char **argv, Out &out);
// The `interface <if>` command and its `no` form.
void cmd_interface(CommandState &t, int argc, char **argv, Out &out);
void cmd_no_interface(CommandState &t, int argc, char **argv, Out &out);

} // namespace trv
