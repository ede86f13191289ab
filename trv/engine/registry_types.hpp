// The index registries: (address, port) keys to server or target numbers.
#pragma once

#include "trv/common/wire_types.hpp"

#include <cstdint>

namespace trv {

constexpr int REGISTRY_BUCKETS = 1024;
// Every key that 512 servers with two ports, or 1024 targets, can own.
constexpr int REGISTRY_CHUNK = 1024;
// Keys per address hash: most frames of a busy balancer (forwarded,
// translated) concern no registered address, and one counter read tells
// them apart before any bucket is searched.
constexpr int REGISTRY_ADDR_SLOTS = 4096;

struct IRENTRY {
    IP4ADDR addr;
    be16 port = 0; // network order; 0 = any port
    int32_t item = 0;
    IRENTRY *next = nullptr; // bucket
    IRENTRY *list_next = nullptr;
    IRENTRY *list_prev = nullptr;
};

struct IRCHUNK {
    IRCHUNK *next = nullptr;
    IRENTRY entries[REGISTRY_CHUNK];
};

// Besides the buckets every entry is on one list, newest first: the order in
// which the tick probes targets and the listings show them.
struct INDEXREGISTRY {
    INDEXREGISTRY() = default;
    INDEXREGISTRY(const INDEXREGISTRY &) = delete;
    INDEXREGISTRY &operator=(const INDEXREGISTRY &) = delete;
    ~INDEXREGISTRY() {
        while (IRCHUNK *c = chunks) {
            chunks = c->next;
            delete c;
        }
    }

    IRENTRY *heads[REGISTRY_BUCKETS] = {};
    int32_t per_addr[REGISTRY_ADDR_SLOTS] = {}; // keys of the addresses in each slot
    int32_t registered = 0; // keys in the registry, kept by ir_insert and ir_delete
    int32_t enabled = 0;    // enabled items of the registry's kind, kept by the lifecycle
    IRENTRY *list = nullptr;
    IRENTRY *spare = nullptr;
    IRCHUNK *chunks = nullptr;
};

} // namespace trv
