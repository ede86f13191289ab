/*
 * Parses and prints dotted IPv4 addresses and splits comma-separated lists for configuration
 * commands, walking each C string once, character by character.
 */
#include "trv/config/parse.hpp"

#include <cstdio>

namespace trv {

bool parse_ip4(const char *s, IP4ADDR &out) {
    IP4ADDR a;
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && *s++ != '.') return false;
        int v = 0, digits = 0;
        while (*s >= '0' && *s <= '9') {
            v = v * 10 + (*s++ - '0');
            // A fourth digit fails at once, so 0001 is refused and v never passes 999.
            if (++digits > 3) return false;
        }
        if (digits == 0 || v > 255) return false;
        a.b[i] = static_cast<uint8_t>(v);
    }
    if (*s != '\0') return false;
    // out is written only on success; a failed parse leaves it unchanged.
    out = a;
    return true;
}

std::string ip4_text(const IP4ADDR &a) {
    char buf[16];
    snprintf(buf, sizeof buf, "%d.%d.%d.%d", a.b[0], a.b[1], a.b[2], a.b[3]);
    return buf;
}

std::vector<std::string> split_list(const char *s) {
    std::vector<std::string> v;
    std::string cur;
    for (;; ++s) {
        if (*s == ',' || *s == '\0') {
            if (!cur.empty()) v.push_back(cur);
            cur.clear();
            if (*s == '\0') break;
        } else {
            cur += *s;
        }
    }
    return v;
}

} // namespace trv
