// The agent protocol: a 2-byte query from the balancer, a 6-byte reply from
// the agent, one UDP datagram each way, every multi-byte field big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace trvagent {

inline constexpr size_t QUERY_LEN = 2;
inline constexpr size_t REPLY_LEN = 6;
// Only the first two bytes of a query matter, so longer datagrams are cut here.
inline constexpr size_t DATAGRAM_BUFFER_LEN = 64;

inline void put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline void put32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

inline uint16_t get16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

inline uint32_t get32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The identifier of a query of `len` received bytes; 0 when it is too short
// to hold one.
uint16_t query_target(const uint8_t *query, size_t len);

// The reply to a query of `len` received bytes. The identifier goes back as
// it came, unread; a query too short to carry one gets zeros there rather
// than whatever an earlier query left behind.
void build_reply(const uint8_t *query, size_t len, int32_t value, uint8_t reply[REPLY_LEN]);

// The line that request mode prints for a reply of `len` bytes (-1 when the
// receive failed).
std::string reply_text(const uint8_t *reply, ssize_t len);

} // namespace trvagent
