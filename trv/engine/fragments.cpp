/*
 * Finds the way a fragmented IPv4 datagram took by giving each datagram one slot, chosen by a
 * keyed hash of its addresses, identification and protocol. frag_record fills the slot from the
 * first fragment, and frag_find returns it for later ones. A different datagram hashing to the
 * same slot overwrites it.
 */
#include "trv/engine/fragments.hpp"

#include "trv/engine/frame_view.hpp"

#include <cstring>

namespace trv {

namespace {
// Slots still at FRAG_NONE, as in a fresh table, never match.
bool same_datagram(const FRAGENTRY &e, const FrameView &v) {
    return e.way != FRAG_NONE && e.src == v.src && e.dst == v.dst && e.id == v.id &&
           e.proto == v.proto;
}
} // namespace

FRAGENTRY &frag_slot(FRAGTABLE &table, const FrameView &v) {
    unsigned char both[8]; // source and destination, as on the wire
    memcpy(both, v.src.b, 4);
    memcpy(both + 4, v.dst.b, 4);
    uint64_t word;
    memcpy(&word, both, 8);
    // The protocol is shifted by 16 so that it lands clear of the 16-bit identification.
    uint64_t h = keyed_hash(table.key, word ^ v.id ^ uint64_t{v.proto} << 16);
    // With 4096 slots, the mask 0xfff keeps the hash's low 12 bits.
    return table.slots[h & (FRAGTABLE_SIZE - 1)];
}

const FRAGENTRY *frag_find(FRAGTABLE &table, const FrameView &v, unsigned now) {
    const FRAGENTRY &e = frag_slot(table, v);
    // Unsigned subtraction: a now below the recorded second wraps to a large difference and counts
    // as expired.
    if (!same_datagram(e, v) || now - e.second > FRAGMENT_LIFETIME) return nullptr;
    return &e;
}

void frag_record(FRAGTABLE &table, const FrameView &v, unsigned now, FragWay way, int server,
                 int target, bool with_port) {
    FRAGENTRY &e = frag_slot(table, v);
    e.src = v.src;
    e.dst = v.dst;
    e.id = v.id;
    e.proto = v.proto;
    e.way = way;
    e.with_port = with_port;
    e.server = static_cast<int16_t>(server);
    e.target = static_cast<int16_t>(target);
    e.second = now;
}

} // namespace trv
