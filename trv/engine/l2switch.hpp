// Layer-2 switching between the balancer's interfaces.
#pragma once

namespace trv {

struct Trv;
class Out;

// The last step of the data path: sends the frame on where its destination
// MAC lives, floods it, or drops it. `resolved` says that an earlier step
// chose the next hop, so the frame may go back out where it came in.
void l2_forward(Trv &t, const unsigned char *frame, int length, int in, bool resolved);

// `l2switch` and `no l2switch`: switch frames between the interfaces like a
// learning bridge, or not.
void cmd_l2switch(Trv &t, int argc, char **argv, Out &out);
void cmd_no_l2switch(Trv &t, int argc, char **argv, Out &out);

} // namespace trv
