#pragma once

namespace trv {

struct CommandState;
class Out;

// `help`, `?`, `help <topic>` and `? <topic>`.
void cmd_help(CommandState &t, int argc, char **argv, Out &out);
// The list of show items: `help show`, `show` and `show ?`.
void help_show_items(Out &out);
// The help texts as the command sections of the trv.conf(5) manual page.
void help_manual(Out &out);

} // namespace trv
