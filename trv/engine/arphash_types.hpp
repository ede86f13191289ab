// Every IPv4 address the balancer deals with at layer 2: its own addresses,
// the next hops it keeps resolved and the hosts it learned from traffic.
#pragma once

#include "trv/common/pool.hpp"
#include "trv/common/wire_types.hpp"

#include <cstdint>
#include <memory>

namespace trv {

constexpr int ARPHASH_BUCKETS = 4999;
constexpr unsigned ARPHASH_CHUNK_BITS = 10;
constexpr int ARPHASH_CHUNK = 1 << ARPHASH_CHUNK_BITS; // entries taken from the heap at a time
// Addresses learned from traffic are kept up to this many, far more than the
// hosts of real networks; beyond it the oldest learned ones make room, so a
// flood of made-up sources cannot grow the table without end.
constexpr int32_t ARPHASH_LEARNED_MAX = 65536;
// An unresolved next hop is asked again at most once a second while frames
// want it, and forgotten when none did for this many seconds.
constexpr uint32_t ARPHASH_UNRESOLVED_AGE = 60;
constexpr int32_t ARPHASH_SHOWN = 1000; // rows of one `show arphash`

struct ARPENTRY {
    IP4ADDR ipaddr;
    ETHADDR ethaddr;     // zero while unresolved
    int32_t vis = 0;     // declared by an arp or vip line; saved with the configuration
    int32_t vip = 0;     // own address: answered, and other claimants are conflicts
    int32_t fix = 0;     // a network's real address, never handed to the VRRP peer
    int32_t psv = 1;     // learned from traffic: never requested or refreshed
    int32_t loc = 0;     // a loopback target's address, needs no ARP answer
    int32_t tgt_set = 0; // the address belongs to target `tgt`
    int32_t tgt = -1;
    uint32_t seen = 0;  // uptime second of the last reply that updated it, 0 = never
    int32_t cntr = 0;   // refresh counter
    int32_t net = 0;    // network number, 0 = none
    uint32_t asked = 0; // uptime second + 1 of the last request a frame caused, 0 = none
    POOLREF next = 0;   // bucket
};

struct ARPHASH {
    ARPHASH() = default;
    ARPHASH(const ARPHASH &) = delete;
    ARPHASH &operator=(const ARPHASH &) = delete;

    POOLREF heads[ARPHASH_BUCKETS] = {};
    // Deleted entries are handed out again; the heap is only asked when
    // every entry ever allocated is in use.
    Pool<ARPENTRY, ARPHASH_CHUNK_BITS> pool;
    // The learned addresses in the order they were learned; an address whose
    // entry has gone or was taken into the configuration is skipped.
    std::unique_ptr<IP4ADDR[]> learned{new IP4ADDR[ARPHASH_LEARNED_MAX]};
    int32_t learned_first = 0, learned_count = 0;
    uint64_t evicted = 0; // learned entries that made room
    // Bumped by every change of an entry, so that the workers' copies are
    // taken again only after one.
    uint64_t edits = 0;
};

} // namespace trv
