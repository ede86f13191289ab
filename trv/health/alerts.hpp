// Target alert commands: run by the target's alert thread some seconds after
// the health evaluation flagged a down or up transition.
#pragma once

namespace trv {

struct EngineState;

// One turn of the alert thread of target n: runs the pending alert, then the
// pending upalert, each with its placeholders and the status text captured
// at its transition. A pending flag stays set while its command is empty.
void alert_step(EngineState &t, int n);

// Starts the alert thread of target n: a turn every ten seconds, for ever.
void alert_thread_start(EngineState &t, int n);

} // namespace trv
