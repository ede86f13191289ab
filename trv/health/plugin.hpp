// Server plugins: a long-lived child per server that is told about every new
// session and names the target for it.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace trv {

struct HealthState;

// The plugin's answer when it does not name a target.
constexpr int PLUGIN_NO_TARGET = -1;    // no target for this session
constexpr int PLUGIN_NO_PREFERENCE = 0; // the server's method chooses

// How long the main thread waits for the plugin's answer; every frame of
// every interface waits with it, so the bound is what a busy plugin may cost
// each new session of its server. A plugin that is ready in its read answers
// a line within tens of microseconds; 5 ms leaves room for it to wait once
// for a CPU on a loaded host (a scheduler slice is a few milliseconds) while
// a ping through the balancer meanwhile stays within a few milliseconds.
constexpr int PLUGIN_ANSWER_MS = 5;

// A plugin that misses the bound this many times in a row is dropped, as if
// it had ended: so a plugin that is slow for good costs at most this many
// bounded waits, while one that is late now and then stays. Its late answers
// are skipped when they come, so requests and answers stay paired.
constexpr int PLUGIN_LATE_MAX = 5;

// Starts `plugin` of server n with its standard input and output on two pipes
// and keeps the process and the pipes' other ends in health's state. Returns the process
// id, or -1 after logging why it failed.
pid_t plugin_start(HealthState &h, int n);

// Closes the pipes of server n's plugin and kills its process group.
void plugin_stop(HealthState &h, int n);

// Whether server n has a plugin to ask.
bool plugin_running(const HealthState &h, int n);

// Asks server n's plugin about the client frame (Ethernet, IPv4) that opens a
// session: a target number 1 to 1024, PLUGIN_NO_TARGET or
// PLUGIN_NO_PREFERENCE. A plugin that has gone or fails to take the request
// is dropped and the answer is PLUGIN_NO_PREFERENCE; so is the answer when
// the plugin does not answer within PLUGIN_ANSWER_MS, and the plugin is
// dropped once that happened PLUGIN_LATE_MAX times in a row. The daemon
// always waits PLUGIN_ANSWER_MS; tests that need an answer to come in time
// on a busy machine wait longer.
int plugin_ask(HealthState &h, int n, const unsigned char *frame, size_t length,
               int answer_ms = PLUGIN_ANSWER_MS);

// The request line for the frame, line feed included. False when the frame
// is too short to hold the IP header and the two ports.
bool plugin_request(const unsigned char *frame, size_t length, char *line, size_t size);

// The meaning of an answer line: its leading decimal number, with numbers
// beyond the target table read as PLUGIN_NO_TARGET.
int plugin_answer(const char *line);

} // namespace trv
