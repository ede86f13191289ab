// `show flow`: where a client's flow to a virtual server goes and why,
// worked out without changing anything.
#pragma once

namespace trv {

struct CommandState;
class Out;

// argv: show flow <client> [<client port>] <server address> [<port>], four
// to six words.
void show_flow(CommandState &t, int argc, char **argv, Out &out);

} // namespace trv
