#pragma once

namespace trv {

struct Trv;

// The data path: one Ethernet frame read from network slot `in`.
void dispatch(Trv &t, int in, unsigned char *frame, int length);

} // namespace trv
