/*
 * Declares the handlers of seven lifecycle commands, each taking the shared CommandState, the
 * command's words as argc and argv, and the Out that receives its replies.
 */
#pragma once

namespace trv {

struct CommandState;
class Out;

void cmd_register(CommandState &t, int argc, char **argv, Out &out);
void cmd_enable(CommandState &t, int argc, char **argv, Out &out);
void cmd_commit(CommandState &t, int argc, char **argv, Out &out);
void cmd_disable(CommandState &t, int argc, char **argv, Out &out);
void cmd_unregister(CommandState &t, int argc, char **argv, Out &out);
void cmd_edit(CommandState &t, int argc, char **argv, Out &out);
void cmd_softdisable(CommandState &t, int argc, char **argv, Out &out);

} // namespace trv
