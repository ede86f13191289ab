#pragma once

namespace trv {

struct Trv;

// Starts a detached thread. A failure is logged and the caller goes on; the
// result only tells whether `arg` was handed over.
bool thread_start(Trv &t, void *(*entry)(void *), void *arg);

} // namespace trv
