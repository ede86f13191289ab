// Memory-mapped packet rings: frames are dispatched where the kernel wrote
// them, and sends fill transmit slots that one system call hands over per
// batch, so that a busy interface costs a system call per batch rather than
// two per frame.
#pragma once

#include "trv/engine/drops.hpp"
#include "trv/engine/interface_types.hpp"

namespace trv {

struct EngineState;

// Sets up the receive and transmit rings on a bound packet socket. False,
// with `why` set and nothing left mapped, when the kernel refuses: the slot
// then reads and writes frame by frame. The transmit ring alone may be
// missing (tx_frames 0) when only it is refused.
bool ring_setup(PACKETRING &r, int fd, const char *&why);
void ring_release(PACKETRING &r);

// A received frame waits in the ring.
bool ring_ready(const PACKETRING &r);
// Dispatches up to `max` waiting frames of slot `index` in arrival order;
// the number taken from the ring.
int ring_serve(EngineState &t, int index, int max);
// Queues a frame for sending; false when the slot has no transmit ring. A
// frame no transmit slot can take is dropped and counted in `drops`.
bool ring_send(INTERFACE &s, DROPCOUNTS &drops, const unsigned char *frame, int length);
// The same for a frame in two pieces, copied one after the other into the
// transmit slot.
bool ring_send(INTERFACE &s, DROPCOUNTS &drops, const unsigned char *head, int head_len,
               const unsigned char *body, int body_len);
// Hands the queued frames to the kernel.
void ring_flush(INTERFACE &s);
// Hands the kernel every frame the transmit ring holds, those given to the
// send thread too: on the way out, before the ring is unmapped.
void ring_drain(INTERFACE &s);

} // namespace trv
