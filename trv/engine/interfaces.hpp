// The interface slots and raw frame I/O.
#pragma once

#include "trv/engine/interface_types.hpp"

namespace trv {

struct EngineState;
struct FrameView;
class Out;

// Takes the first free slot below the count, else appends one while fewer
// than 29 are in use; -1 (and the log line) when none is left. The slot is
// cleared and given its index; the caller sets kind and descriptors.
int if_slot_take(EngineState &t);
INTERFACE *if_attach(EngineState &t, const char *name);
// Opens interface `name` in slot `index` whatever was there: a worker's
// slots carry the numbers of the main thread's.
INTERFACE *if_attach_at(EngineState &t, int index, const char *name);
// Gives network slot `index` a new socket on its interface, its queued
// sends sent first; the old one (and any fanout group it was in) is left.
bool if_renew(EngineState &t, int index);
int if_open_socket(EngineState &t, const char *name);
INTERFACE *if_lookup(EngineState &t, const char *name);
int if_find(const EngineState &t, const char *name);
const char *if_name(const EngineState &t, int index);
void if_release(EngineState &t, int index);
// Lets every network slot go on the way out: what its transmit ring holds is
// sent, its dump closed complete and the offloads it turned off put back.
void if_release_all(EngineState &t);
// One frame or command text into the slot's buffer. False for nothing read
// (len 0: the socket is empty), an error or an oversized frame.
bool if_receive(EngineState &t, INTERFACE &slot);
// Counts a frame of `length` received, or drops it as oversized or tagged;
// `status` holds the packet socket's TP_STATUS_* flags of the frame.
bool if_accept(EngineState &t, INTERFACE &slot, long length, unsigned status);
// Completes the transport checksum of a frame received with one still to be
// computed (TP_STATUS_CSUMNOTREADY in `status`), before anything reads it.
void if_checksum_ready(unsigned char *frame, int length, unsigned status);
// Dispatches up to `max` frames waiting on network slot `index`, in arrival
// order, without waiting; returns how many turns it took.
int if_serve(EngineState &t, int index, int max);
// Takes up to `max` frames off the slot's socket for aggregated frames and
// dispatches each: a TCP aggregate whole, to be rewritten once and sent
// whole where the outgoing interface cuts it; cut into the frames it stands
// for when it goes to a network's own address or is not TCP over IPv4.
// Returns how many it took.
int if_serve_long(EngineState &t, int index, int max);
// Frames wait in the slot's receive ring (always false without one).
bool if_pending(const INTERFACE &slot);
// Hands every queued send to the kernel; runs at the end of each batch and
// before the main loop waits.
void if_flush(EngineState &t);
// The frames and bytes the wire carries for the frame `v` is dispatching: an
// aggregate dispatched whole stands for several, each with its headers.
WIRECOUNT wire_count(const EngineState &t, const FrameView &v);

// Whether an aggregate leaves slot `out` whole, for the interface to cut:
// it cuts TCP aggregates itself and each frame cut fits its MTU. Otherwise
// the balancer cuts it before it is sent.
bool aggregate_goes_whole(const INTERFACE &out, const AGGREGATE &a);
void interface_send(EngineState &t, int index, const unsigned char *frame, int length);
// The same for a frame in two pieces (headers built apart from the datagram
// they go in front of): each is copied once, where a whole frame is.
void interface_send_parts(EngineState &t, int index, const unsigned char *head, int head_len,
                          const unsigned char *body, int body_len);
void if_send_set(EngineState &t, const unsigned char *frame, int length, const int32_t *set);
void if_send_others(EngineState &t, int in, const unsigned char *frame, int length);
// Looks at the interface behind every network slot's name, once a second:
// whether it is up, its MTU, and whether it is still the interface the slot's
// socket is bound to; a new interface of that name re-opens the slot.
void if_watch_links(EngineState &t);
void if_show(const EngineState &t, Out &out); // `show ifstat`

} // namespace trv
