// Leaving the terminal for the background.
#pragma once

namespace trvagent {

// Forks (the parent leaves with status 0), leaves the terminal, opens the
// system log and points the standard streams at /dev/null. Returns 0 in the
// detached child, or the exit status when detaching fails.
int detach();

} // namespace trvagent
