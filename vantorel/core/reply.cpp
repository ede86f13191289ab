/*
 * Builds six-byte replies: the query's first two bytes, with zeros for any the query lacked, then
 * the value in big-endian order.
 */
#include "vantorel/core/reply.hpp"

namespace vantorel {

uint16_t query_target(const uint8_t *query, size_t len) {
    uint8_t high = len > 0 ? query[0] : 0;
    uint8_t low = len > 1 ? query[1] : 0;
    return static_cast<uint16_t>(high << 8 | low);
}

std::array<uint8_t, REPLY_LEN> build_reply(const uint8_t *query, size_t len, int value) {
    uint16_t target = query_target(query, len);
    // The cast to unsigned keeps the bit pattern, so the shifts need no sign handling; a value of
    // 37 gives the bytes 00 00 00 25.
    auto v = static_cast<uint32_t>(value);
    return {static_cast<uint8_t>(target >> 8), static_cast<uint8_t>(target),
            static_cast<uint8_t>(v >> 24),     static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8),      static_cast<uint8_t>(v)};
}

} // namespace vantorel
