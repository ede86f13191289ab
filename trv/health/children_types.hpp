// The external commands that run while the main loop goes on: scripts,
// alerts and notification scripts, each a child process that the loop
// watches through its descriptors.
#pragma once

#include "trv/config/records_types.hpp"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace trv {

enum ChildKind : uint8_t {
    CHILD_FREE = 0,
    CHILD_SCRIPT,  // a target's health-check script
    CHILD_ALERT,   // a target's alert
    CHILD_UPALERT, // a target's upalert
    CHILD_NOTIFY,  // a VRRP state script or a gateway alert
};

// A child that the tick finds running past this many seconds is killed with
// its process group: an alert or notification that hangs would otherwise
// hold its slot (and a target's next alerts) for ever. A script check is
// bounded by its time-out instead, since a later answer could not count.
constexpr int CHILD_RUN_MAX = 60;

// What one run may write. Its output goes to the daemon's standard output,
// as it would if the child had inherited it (in the background that is
// /dev/null); a child that writes more is killed.
constexpr size_t CHILD_OUTPUT_MAX = 64 * 1024;

// A script and an alert per target, and room for the notifications.
constexpr int CHILD_SLOTS = 2 * MAX_TARGETS + 64;

struct CHILD {
    pid_t pid = 0;  // 0: the slot is free
    int pidfd = -1; // readable once the child has ended; -1: the tick asks
    int out = -1;   // the read end of its output pipe, -1 once at its end
    ChildKind kind = CHILD_FREE;
    bool killed = false;
    int target = 0;       // the target it works for; 0 for a notification
    uint32_t started = 0; // uptime second of the start
    uint32_t bound = 0;   // seconds it may run
    size_t output = 0;    // bytes it wrote
};

struct CHILDTABLE {
    CHILD slots[CHILD_SLOTS];
    int used = 0; // slots below this may be in use
    int running = 0;
    int sink = 1; // where their output goes
};

} // namespace trv
