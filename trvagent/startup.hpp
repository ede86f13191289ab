// From the command line to a bound socket: which mode, which ports, which peer.
#pragma once

#include "trvagent/options.hpp"

#include <cstdint>
#include <cstdio>
#include <netinet/in.h>

namespace trvagent {

enum class Mode { server, request };

struct Plan {
    Mode mode = Mode::server;
    uint16_t port = 0;   // local port, host order; 0 in request mode
    sockaddr_in peer{};  // request mode: where the test query goes
    uint16_t target = 0; // request mode: identifier of the test query
};

// Checks the positional argument and looks up the ports and the peer.
// Returns 0, or the exit status after printing the reason (and the usage
// text where the command line itself is wrong).
int make_plan(const Options &opts, Plan &plan, FILE *err);

// Reads the options and makes the plan: parse_options, then make_plan.
int read_command_line(int argc, const char *const *argv, Options &opts, Plan &plan, FILE *err);

// Makes the IPv4 UDP socket and binds it to the bind address (any when none
// was given) and the plan's port. Returns 0 with `fd` set, or the exit status
// after printing the reason. `debug` is null when debug output is off.
int open_socket(const Options &opts, const Plan &plan, FILE *debug, FILE *err, int &fd);

} // namespace trvagent
