// Fragmented datagrams through the virtual servers.
#pragma once

#include "trv/engine/fragment_types.hpp"

namespace trv {

// The fragment fields of an IPv4 frame whose header fits.
inline bool ip_later_fragment(const unsigned char *f) {
    return ((f[20] & 0x1f) | f[21]) != 0;
}
inline bool ip_first_of_several(const unsigned char *f) {
    return (f[20] & 0x20) && !ip_later_fragment(f);
}

// The slot of the datagram of frame `f` (its addresses, identification and
// protocol); the caller fills it for a first fragment.
FRAGENTRY &frag_slot(FRAGTABLE &table, const unsigned char *f);
// The way recorded for the datagram of `f`, or nullptr when its first
// fragment was not seen within FRAGMENT_LIFETIME seconds.
const FRAGENTRY *frag_find(FRAGTABLE &table, const unsigned char *f, unsigned now);
// Records the way of a first fragment.
void frag_record(FRAGTABLE &table, const unsigned char *f, unsigned now, FragWay way, int server,
                 int target, bool with_port);

} // namespace trv
