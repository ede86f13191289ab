/*
 * Builds agent replies and formats them for request mode. The query's identifier bytes are copied
 * unread, and the value is written and read big-endian through the header's put and get helpers.
 */
#include "trvagent/protocol.hpp"

#include <cstdio>

namespace trvagent {

uint16_t query_target(const uint8_t *query, size_t len) {
    return len >= QUERY_LEN ? get16(query) : 0;
}

void build_reply(const uint8_t *query, size_t len, int32_t value, uint8_t reply[REPLY_LEN]) {
    reply[0] = reply[1] = 0;
    if (len >= QUERY_LEN) {
        reply[0] = query[0];
        reply[1] = query[1];
    }
    // The signed value travels as its two's-complement bit pattern, so -1 goes out as FF FF FF FF;
    // reply_text would print it back as 4294967295.
    put32(reply + QUERY_LEN, static_cast<uint32_t>(value));
}

std::string reply_text(const uint8_t *reply, ssize_t len) {
    char line[80];
    // Any length other than six, including -1 from a failed receive, is reported as invalid.
    if (len == static_cast<ssize_t>(REPLY_LEN))
        snprintf(line, sizeof line, "target id: %u value: %u\n", unsigned{get16(reply)},
                 static_cast<unsigned>(get32(reply + QUERY_LEN)));
    else
        snprintf(line, sizeof line, "invalid length %d returned\n", static_cast<int>(len));
    return line;
}

} // namespace trvagent
