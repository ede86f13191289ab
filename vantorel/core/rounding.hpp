// Rounding of the load figures: halves go to the even neighbour, so that a
// long run of x.5 averages neither drifts up nor down.
#pragma once

#include <cmath>

namespace vantorel {

inline double round_half_even(double x) {
    double down = std::floor(x);
    double rest = x - down;
    if (rest > 0.5 || (rest == 0.5 && std::fmod(down, 2.0) != 0.0)) return down + 1.0;
    return down;
}

} // namespace vantorel
