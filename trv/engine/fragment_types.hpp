// The way of fragmented datagrams through the virtual servers: later
// fragments carry no ports, so they follow the first one.
#pragma once

#include "trv/common/keyed_hash.hpp"
#include "trv/common/wire_types.hpp"

#include <cstdint>

namespace trv {

constexpr int FRAGTABLE_SIZE = 4096; // a power of two; a newer datagram takes the slot
// A datagram's fragments arrive within this many seconds or not at all: the
// receivers' reassembly gives up after 30.
constexpr unsigned FRAGMENT_LIFETIME = 30;

enum FragWay : uint8_t { FRAG_NONE, FRAG_TO_TARGET, FRAG_FROM_TARGET };

struct FRAGENTRY {
    IP4ADDR src, dst;
    uint16_t id = 0; // the IP identification, as on the wire
    uint8_t proto = 0;
    uint8_t way = FRAG_NONE;
    uint8_t with_port = 0; // the first fragment's rewrite changed the port too
    int16_t server = 0;
    int16_t target = 0;
    uint32_t second = 0; // uptime second of the first fragment
};

struct FRAGTABLE {
    FRAGTABLE() : key(process_hash_key()) {}
    FRAGENTRY slots[FRAGTABLE_SIZE];
    HASHKEY key;
};

} // namespace trv
