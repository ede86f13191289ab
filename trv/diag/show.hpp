#pragma once

namespace trv {

struct Trv;
class Out;

void cmd_show(Trv &t, int argc, char **argv, Out &out);
// The product banner of `show version` and of the usage text.
void show_banner(const Trv &t, Out &out);

} // namespace trv
