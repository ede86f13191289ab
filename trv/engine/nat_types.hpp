// Address translation: the dynamic tables (an outside port for each inside
// address and port, one table for TCP and one for UDP) and the static ones
// (`tnat`, by public and by inside address).
#pragma once

#include "trv/common/counter.hpp"
#include "trv/common/wire_types.hpp"

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace trv {

constexpr int NAT_BUCKETS = 30000;
constexpr int NAT_PORTS = 65536;
constexpr int NAT_PORT_FIRST = 20000; // outside ports are given from here to 65535
constexpr int NATHASH_BUCKETS = 256;

struct NATENTRY {
    IP4ADDR iaddr;
    be16 iport = 0; // network order
    be16 oport = 0; // network order
    uint32_t last = 0;
    uint32_t lastsync = 0;
    NATENTRY *next = nullptr, *prev = nullptr;         // bucket
    NATENTRY *all_next = nullptr, *all_prev = nullptr; // every entry, newest first
    int32_t bucket = 0;
};

// Zeroed memory straight from the allocator: the pages of a large table are
// only touched when its entries are, so a fresh daemon (and every test that
// builds one) does not pay for all of them at once. Zero bytes are the
// entries' and pointers' empty values.
struct FREE {
    void operator()(void *p) const { free(p); }
};
template <class T>
std::unique_ptr<T[], FREE> zeroed_array(size_t n) {
    return std::unique_ptr<T[], FREE>(static_cast<T *>(calloc(n, sizeof(T))));
}

// An outside port has at most one entry, so the entries live in one array
// indexed by that port: the table takes its memory at start-up and never
// again, whatever the traffic does.
struct NATTABLE {
    NATTABLE() = default;
    NATTABLE(const NATTABLE &) = delete;
    NATTABLE &operator=(const NATTABLE &) = delete;

    std::unique_ptr<NATENTRY[], FREE> entries = zeroed_array<NATENTRY>(NAT_PORTS);
    std::unique_ptr<NATENTRY *[], FREE> buckets = zeroed_array<NATENTRY *>(NAT_BUCKETS);
    std::unique_ptr<NATENTRY *[], FREE> byport = zeroed_array<NATENTRY *>(NAT_PORTS);
    OWNEDCOUNT<int32_t> count; // show and SNMP read it
    int32_t nextport = NAT_PORT_FIRST;
    NATENTRY *all = nullptr;
    NATENTRY *cursor = nullptr; // the expiry scan's place; none: start over
    uint64_t exhausted = 0;     // new entries refused: every outside port in use
    uint32_t exhausted_logged = ~0u;
};

struct NHENTRY {
    IP4ADDR addr;
    uint8_t protocol = 0; // 6 or 17
    be16 port = 0;        // network order; 0: any
    IP4ADDR mapped;
    NHENTRY *next = nullptr;
};

// The static translations: the inbound table maps (public address,
// protocol, remote port) to the inside address, the outbound one (inside
// address, protocol, remote port) to the public address.
struct NATHASH {
    NATHASH() = default;
    NATHASH(const NATHASH &) = delete;
    NATHASH &operator=(const NATHASH &) = delete;
    ~NATHASH() {
        for (NHENTRY *&head : heads)
            while (NHENTRY *e = head) {
                head = e->next;
                delete e;
            }
    }

    NHENTRY *heads[NATHASH_BUCKETS] = {};
    int32_t count = 0;
};

} // namespace trv
