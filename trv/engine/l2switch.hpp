// Layer-2 switching between the balancer's interfaces.
#pragma once

namespace trv {

struct Trv;
class Out;

// `l2switch` and `no l2switch`: switch frames between the interfaces like a
// learning bridge, or not.
void cmd_l2switch(Trv &t, int argc, char **argv, Out &out);
void cmd_no_l2switch(Trv &t, int argc, char **argv, Out &out);

} // namespace trv
