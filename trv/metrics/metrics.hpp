// The metrics endpoint: an HTTP listener in a thread of its own that serves
// the Prometheus exposition of what the main thread publishes.
#pragma once

#include <cstddef>

namespace trv {

struct CoreState;
struct METRICSSTATE;
struct METRICSCONF;

// At most this many connections at once; a newcomer takes the place of the
// one idle longest, or waits in the listen backlog while all are busy.
constexpr int METRICS_CONNECTIONS = 8;
// A connection with nothing to read or write for this long is closed, and
// a request must be whole this long after its first byte.
constexpr int METRICS_IDLE_MS = 30000;
constexpr int METRICS_REQUEST_MS = 10000;

// Starts the thread (once); it listens while the published settings say so.
void metrics_thread_start(CoreState &t, METRICSSTATE &m);

// "127.0.0.1:9400" into `c` (on); false when it is not an IPv4 address and
// a port from 1 to 65535.
bool metrics_parse_address(const char *text, METRICSCONF &c);
// The address as `set metrics` takes it, or "off".
void metrics_address_text(const METRICSCONF &c, char *out, size_t size);

} // namespace trv
