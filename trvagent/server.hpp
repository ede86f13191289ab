// Server mode: one query in, one reply out, strictly one after another.
#pragma once

#include "trvagent/values.hpp"

#include <cstdio>

namespace trvagent {

// Waits for one query on the bound socket `fd` and answers it. Returns 0 to go
// on, or the exit status when the value source gives up. `debug` is null when
// debug output is off.
int serve_one(int fd, ValueSource &source, FILE *debug);

// Answers queries until the value source gives up; returns its exit status.
int serve(int fd, ValueSource &source, FILE *debug);

} // namespace trvagent
