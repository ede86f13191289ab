#pragma once

namespace trv {

struct Trv;
class Out;

void cmd_hostname(Trv &t, int argc, char **argv, Out &out);
void cmd_no_hostname(Trv &t, int argc, char **argv, Out &out);
void cmd_remark(Trv &t, int argc, char **argv, Out &out);
void cmd_no_remark(Trv &t, int argc, char **argv, Out &out);

} // namespace trv
