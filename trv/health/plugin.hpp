// Server plugins: a long-lived child per server that is told about every new
// session and names the target for it.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace trv {

struct Trv;
struct SERVER;

// The plugin's answer when it does not name a target.
constexpr int PLUGIN_NO_TARGET = -1;    // no target for this session
constexpr int PLUGIN_NO_PREFERENCE = 0; // the server's method chooses

// How long a session waits for the plugin's answer before the plugin is
// dropped and the method chooses.
constexpr int PLUGIN_ANSWER_MS = 1000;

// Starts `plugin` of server n with its standard input and output on two pipes
// and stores the process and the streams in the record. Returns the process
// id, or -1 after logging why it failed.
pid_t plugin_start(Trv &t, int n);

// Closes the streams of server n's plugin and kills its process group.
void plugin_stop(Trv &t, int n);

// Whether the server has a plugin to ask.
bool plugin_running(const SERVER &s);

// Asks server n's plugin about the client frame (Ethernet, IPv4) that opens a
// session: a target number 1 to 1024, PLUGIN_NO_TARGET or
// PLUGIN_NO_PREFERENCE. A plugin that has gone, fails to take the request or
// does not answer within PLUGIN_ANSWER_MS is dropped and the answer is
// PLUGIN_NO_PREFERENCE.
int plugin_ask(Trv &t, int n, const unsigned char *frame, size_t length);

// The request line for the frame, line feed included. False when the frame
// is too short to hold the IP header and the two ports.
bool plugin_request(const unsigned char *frame, size_t length, char *line, size_t size);

// The meaning of an answer line: its leading decimal number, with numbers
// beyond the target table read as PLUGIN_NO_TARGET.
int plugin_answer(const char *line);

} // namespace trv
