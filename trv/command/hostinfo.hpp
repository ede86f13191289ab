/*
 * Handlers that set and clear the host name and the remark.
 */
#pragma once

namespace trv {

struct CommandState;
class Out;

void cmd_hostname(CommandState &t, int argc, char **argv, Out &out);
void cmd_no_hostname(CommandState &t, int argc, char **argv, Out &out);
void cmd_remark(CommandState &t, int argc, char **argv, Out &out);
void cmd_no_remark(CommandState &t, int argc, char **argv, Out &out);

} // namespace trv
