// Child processes: the one way scripts, alerts and plugins are started, and
// the reaper for the children that nobody waits for.
#pragma once

#include <sys/types.h>

namespace trv {

// Starts `/bin/sh -c command` in a child of its own process group, with every
// inherited descriptor above standard error closed, the signal mask cleared
// and every signal at its default action. `in_fd` and `out_fd`, when not -1,
// become the child's standard input and output; otherwise it keeps the
// daemon's. The child ends with 127 when the shell cannot be executed.
// Returns the child's id, or -1 when no child could be created.
pid_t spawn_shell(const char *command, int in_fd = -1, int out_fd = -1);

// Runs the command and waits for it: the wait status, 1 when there is no
// command, -1 when it cannot be started or waited for.
int run_command(const char *command);

// Hands over a child that nobody will wait for (a killed plugin); the reaper
// collects it once it has ended. Children not handed over are never touched
// by the reaper, so a thread that waits for its own child always gets its
// status.
void spawn_orphan(pid_t pid);

// Catches SIGCHLD with the reaper of handed-over children.
void reaper_install();

// For threads other than the main thread: blocks the asynchronous signals, so
// that the alarm, SIGCHLD and the stop signal are taken by the main thread.
// Spawned children start with an empty mask whatever the caller blocks.
void thread_block_signals();

} // namespace trv
