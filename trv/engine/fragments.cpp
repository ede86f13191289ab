#include "trv/engine/fragments.hpp"

#include <cstring>

namespace trv {

namespace {
bool same_datagram(const FRAGENTRY &e, const unsigned char *f) {
    return e.way != FRAG_NONE && memcmp(e.src.b, f + 26, 4) == 0 &&
           memcmp(e.dst.b, f + 30, 4) == 0 && memcmp(&e.id, f + 18, 2) == 0 && e.proto == f[23];
}
} // namespace

FRAGENTRY &frag_slot(FRAGTABLE &table, const unsigned char *f) {
    uint64_t word;
    memcpy(&word, f + 26, 8); // source and destination
    uint64_t h =
        keyed_hash(table.key, word ^ (uint64_t{f[18]} << 8 | f[19]) ^ uint64_t{f[23]} << 16);
    return table.slots[h & (FRAGTABLE_SIZE - 1)];
}

const FRAGENTRY *frag_find(FRAGTABLE &table, const unsigned char *f, unsigned now) {
    const FRAGENTRY &e = frag_slot(table, f);
    if (!same_datagram(e, f) || now - e.second > FRAGMENT_LIFETIME) return nullptr;
    return &e;
}

void frag_record(FRAGTABLE &table, const unsigned char *f, unsigned now, FragWay way, int server,
                 int target, bool with_port) {
    FRAGENTRY &e = frag_slot(table, f);
    memcpy(e.src.b, f + 26, 4);
    memcpy(e.dst.b, f + 30, 4);
    memcpy(&e.id, f + 18, 2);
    e.proto = f[23];
    e.way = way;
    e.with_port = with_port;
    e.server = static_cast<int16_t>(server);
    e.target = static_cast<int16_t>(target);
    e.second = now;
}

} // namespace trv
