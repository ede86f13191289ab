// Fragmented datagrams through the virtual servers.
#pragma once

#include "trv/engine/fragment_types.hpp"

namespace trv {

struct FrameView;

// The slot of the datagram of IPv4 frame `v` (its addresses, identification
// and protocol); the caller fills it for a first fragment.
FRAGENTRY &frag_slot(FRAGTABLE &table, const FrameView &v);
// The way recorded for the datagram of `v`, or nullptr when its first
// fragment was not seen within FRAGMENT_LIFETIME seconds.
const FRAGENTRY *frag_find(FRAGTABLE &table, const FrameView &v, unsigned now);
// Records the way of a first fragment.
void frag_record(FRAGTABLE &table, const FrameView &v, unsigned now, FragWay way, int server,
                 int target, bool with_port);

} // namespace trv
