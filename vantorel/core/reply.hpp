// The agent reply: the first two bytes of the query as they came, then the
// value as a 32-bit big-endian number.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vantorel {

inline constexpr size_t REPLY_LEN = 6;
// Only the first two bytes of a query matter; longer datagrams are cut.
inline constexpr size_t DATAGRAM_BUFFER_LEN = 64;

// The identifier of a query of `len` bytes; zeros stand for missing bytes.
uint16_t query_target(const uint8_t *query, size_t len);

// The reply to a query of `len` bytes; the value is 0 to 100, so its top
// half is always 0.
std::array<uint8_t, REPLY_LEN> build_reply(const uint8_t *query, size_t len, int value);

} // namespace vantorel
