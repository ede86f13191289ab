// The index registries: (address, port) keys to server or target numbers.
#pragma once

#include "trv/common/pool.hpp"
#include "trv/common/wire_types.hpp"

#include <cstdint>

namespace trv {

constexpr int REGISTRY_BUCKETS = 1024;
// Every key that 512 servers with two ports, or 1024 targets, can own.
constexpr unsigned REGISTRY_CHUNK_BITS = 10;
constexpr int REGISTRY_CHUNK = 1 << REGISTRY_CHUNK_BITS;
// Keys per address hash: most frames of a busy balancer (forwarded,
// translated) concern no registered address, and one counter read tells
// them apart before any bucket is searched.
constexpr int REGISTRY_ADDR_SLOTS = 4096;

struct IRENTRY {
    IP4ADDR addr;
    be16 port = 0; // network order; 0 = any port
    int32_t item = 0;
    POOLREF next = 0; // bucket
    POOLREF list_next = 0;
    POOLREF list_prev = 0;
};

// Besides the buckets every entry is on one list, newest first: the order in
// which the tick probes targets and the listings show them.
struct INDEXREGISTRY {
    INDEXREGISTRY() = default;
    INDEXREGISTRY(const INDEXREGISTRY &) = delete;
    INDEXREGISTRY &operator=(const INDEXREGISTRY &) = delete;

    POOLREF heads[REGISTRY_BUCKETS] = {};
    int32_t per_addr[REGISTRY_ADDR_SLOTS] = {}; // keys of the addresses in each slot
    int32_t registered = 0; // keys in the registry, kept by ir_insert and ir_delete
    int32_t enabled = 0;    // enabled items of the registry's kind, kept by the lifecycle
    POOLREF list = 0;
    Pool<IRENTRY, REGISTRY_CHUNK_BITS> pool;
};

} // namespace trv
