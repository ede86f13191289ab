// The built-in benchmark: a window of test frames sent on one interface,
// each one that comes back on another answered by the next, for a set time.
#pragma once

#include <cstdint>

namespace trv {

struct EngineState;

constexpr int BENCH_FRAME_MAX = 1514;

struct BENCHMARK {
    int running = 0;
    bool ran = false;   // a benchmark has been started
    unsigned start = 0; // uptime at the start
    int duration = 0, packet_size = 0, window = 0;
    int send_slot = -1, receive_slot = -1;
    uint32_t sent = 0, received = 0;
    // Test frames that came back after the end: in flight then, not lost.
    uint32_t late = 0;
    uint32_t last_seq = 0; // the highest sequence number sent
    unsigned char frame[BENCH_FRAME_MAX] = {};
};

// Starts a run from slot `send` to slot `receive` with the parameters'
// duration, frame size and window: the learning frame on the receiving
// side, then the window of test frames.
void bench_start(EngineState &t, int send, int receive);
// Ends a run whose duration has passed; true while it still runs.
bool bench_check(EngineState &t);
// The data path's step for every frame: true when it took a test frame.
bool bench_frame(EngineState &t, const unsigned char *frame, int length);
// Frames sent that never came back, once the run has ended.
uint32_t bench_lost(const BENCHMARK &b);

} // namespace trv
