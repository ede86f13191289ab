// The interface slots and raw frame I/O.
#pragma once

#include "trv/engine/interface_types.hpp"

namespace trv {

struct Trv;

// Takes the first free slot below the count, else appends one while fewer
// than 29 are in use; -1 (and the log line) when none is left. The slot is
// cleared and given its index; the caller sets kind and descriptors.
int if_slot_take(Trv &t);
void if_release(Trv &t, int index);
bool if_receive(Trv &t, INTERFACE &slot);
void interface_send(Trv &t, int index, const unsigned char *frame, int length);

} // namespace trv
