/*
 * Turns an OID text into the three numbers below the subtree, and formats the fixed-length request
 * that the daemon parses.
 */
#include "trv/snmp/snmp.hpp"

#include <cctype>
#include <cstdio>

namespace trv {

namespace {
constexpr unsigned long SUBTREE[] = {1, 3, 6, 1, 4, 1, 48213, 1};
constexpr unsigned long COMPONENT_MAX = 9999;
} // namespace

bool snmp_parse_oid(const char *text, SNMPOID &oid) {
    if (!text || *text != '.') return false;
    unsigned long parts[11];
    int count = 0;
    const char *p = text;
    while (*p == '.') {
        ++p;
        if (!isdigit(static_cast<unsigned char>(*p)) || count == 11) return false;
        unsigned long v = 0;
        for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
            v = v * 10 + static_cast<unsigned long>(*p - '0');
            if (v > 1000000) v = 1000000; // enough to tell any component apart
        }
        parts[count++] = v;
    }
    if (*p != '\0' || count < 8) return false;
    for (int i = 0; i < 8; ++i)
        if (parts[i] != SUBTREE[i]) return false;
    int rest[3] = {0, 0, 0};
    for (int i = 8; i < count; ++i)
        rest[i - 8] = static_cast<int>(parts[i] < COMPONENT_MAX ? parts[i] : COMPONENT_MAX);
    oid = {rest[0], rest[1], rest[2]};
    return true;
}

void snmp_format_request(char letter, const SNMPOID &oid, char *out) {
    // Components from snmp_parse_oid are 0 to 9999, so the request is the letter and three
    // four-digit fields, 15 characters in all.
    snprintf(out, SNMP_REQUEST_LEN + 1, "%c%04d:%04d:%04d", letter, oid.group, oid.column, oid.row);
}

} // namespace trv
