#pragma once

namespace trv {

struct Trv;
class Out;

void cmd_register(Trv &t, int argc, char **argv, Out &out);
void cmd_enable(Trv &t, int argc, char **argv, Out &out);
void cmd_commit(Trv &t, int argc, char **argv, Out &out);
void cmd_disable(Trv &t, int argc, char **argv, Out &out);
void cmd_unregister(Trv &t, int argc, char **argv, Out &out);
void cmd_edit(Trv &t, int argc, char **argv, Out &out);
void cmd_softdisable(Trv &t, int argc, char **argv, Out &out);

} // namespace trv
