// The interface slots and raw frame I/O.
#pragma once

#include "trv/engine/interface_types.hpp"

namespace trv {

struct Trv;
class Out;

// Takes the first free slot below the count, else appends one while fewer
// than 29 are in use; -1 (and the log line) when none is left. The slot is
// cleared and given its index; the caller sets kind and descriptors.
int if_slot_take(Trv &t);
INTERFACE *if_attach(Trv &t, const char *name);
int if_open_socket(Trv &t, const char *name);
INTERFACE *if_lookup(Trv &t, const char *name);
int if_find(const Trv &t, const char *name);
const char *if_name(const Trv &t, int index);
void if_release(Trv &t, int index);
bool if_receive(Trv &t, INTERFACE &slot);
void interface_send(Trv &t, int index, const unsigned char *frame, int length);
void if_send_set(Trv &t, const unsigned char *frame, int length, const int32_t *set);
void if_send_others(Trv &t, int in, const unsigned char *frame, int length);
void if_show(const Trv &t, Out &out); // `show ifstat`

// The `interface <if>` command and its `no` form.
void cmd_interface(Trv &t, int argc, char **argv, Out &out);
void cmd_no_interface(Trv &t, int argc, char **argv, Out &out);

} // namespace trv
