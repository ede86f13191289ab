/*
 * Reads decimal numbers with strtol; a null string reads as 0, and read_int clamps the result to
 * the int range.
 */
#include "trv/common/numbers.hpp"

#include <climits>
#include <cstdlib>

namespace trv {

long read_long(const char *s) {
    // Trailing text is ignored, and a string with no digits reads as 0.
    return s ? strtol(s, nullptr, 10) : 0;
}

int read_int(const char *s) {
    long v = read_long(s);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

} // namespace trv
