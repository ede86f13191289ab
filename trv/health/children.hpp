// Child processes that the main loop watches: started without waiting,
// bounded in time and output, and finished when their descriptors say so.
#pragma once

#include "trv/health/children_types.hpp"

#include <cstddef>
#include <poll.h>
#include <vector>

namespace trv {

struct HealthState;

// Starts `/bin/sh -c command` for `target` (0 for none) with its standard
// output on a pipe that the main loop reads; it may run `bound` seconds.
// Returns its slot, or -1 when it could not be started (no slot, no
// descriptors, no process); nothing is logged then.
int child_start(HealthState &h, const char *command, ChildKind kind, int target, uint32_t bound);

// Whether a child of this kind runs for the target.
bool child_running(const HealthState &h, ChildKind kind, int target);

// Appends the descriptors of the running children for the main loop's poll.
void children_watch(const HealthState &h, std::vector<pollfd> &fds);

// Serves the entries that children_watch appended, as poll left them: reads
// what the children wrote and finishes those that ended. Never waits; an
// entry whose descriptor now belongs to another child only costs a read
// that finds nothing.
void children_serve(HealthState &h, const pollfd *fds, size_t count);

// Once a second: kills the children past their bound and collects ended
// children that have no descriptor to say so.
void children_tick(HealthState &h);

// Kills every running child with its group and collects it: for the end of
// the record, when nobody is left to hear of them.
void children_stop_all(HealthState &h);

// Called when a child has been collected, with its wait status (a killed
// child: killed by SIGKILL). Its slot is already free.
void child_ended(HealthState &h, const CHILD &c, int status);

} // namespace trv
