// `vrrp`: the settings of this node's VRRP instance, and its block form.
#pragma once

namespace trv {

struct CommandState;
class Out;

void cmd_vrrp(CommandState &t, int argc, char **argv, Out &out);

} // namespace trv
