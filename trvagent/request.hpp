// Request mode: plays the balancer's part once to test an agent by hand.
#pragma once

#include <cstdint>
#include <cstdio>
#include <netinet/in.h>

namespace trvagent {

inline constexpr int REQUEST_TIMEOUT_MS = 1000;

// Sends one query with identifier `target` from the bound socket `fd` to
// `peer`, waits up to `timeout_ms` for the reply and prints its line on `out`.
// Returns the exit status.
int run_request(int fd, const sockaddr_in &peer, uint16_t target, int timeout_ms, FILE *out,
                FILE *err);

} // namespace trvagent
