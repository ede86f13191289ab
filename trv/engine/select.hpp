// Which target a new (or failed-over) session of a virtual server gets.
#pragma once

namespace trv {

struct EngineState;
struct FrameView;

// The plugin's choice, else the server's method over its targets, else the
// next usable backup. A target number, or 0 or less when none is usable.
// `frame` is the client's IPv4 frame.
int select_target(EngineState &t, int server, const FrameView &frame);

// The weighted random choice over the server's usable targets, whatever its
// method: 0 when none is usable.
int select_random(EngineState &t, int server);

} // namespace trv
