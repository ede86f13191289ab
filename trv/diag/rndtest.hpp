#pragma once

namespace trv {

struct Trv;
class Out;

// `rndtest <server>`: the target the weighted random choice picks now.
void cmd_rndtest(Trv &t, int argc, char **argv, Out &out);

} // namespace trv
