// Reading the values of configuration commands.
#pragma once

#include "trv/common/wire_types.hpp"

#include <string>
#include <vector>

namespace trv {

// A dotted address: exactly four decimal numbers 0 to 255.
bool parse_ip4(const char *s, IP4ADDR &out);
std::string ip4_text(const IP4ADDR &a);
// The elements of a comma-separated list; empty elements are skipped.
std::vector<std::string> split_list(const char *s);
// Copies at most size-1 characters and terminates.
template <size_t N>
void copy_text(char (&dst)[N], const char *src) {
    size_t i = 0;
    for (; i + 1 < N && src[i]; ++i) dst[i] = src[i];
    dst[i] = '\0';
}

} // namespace trv
