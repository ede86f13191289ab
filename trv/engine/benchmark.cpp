/*
 * Runs a closed-loop throughput test. bench_start first sends a learning frame from RECEIVER_MAC
 * out of the receive slot, then `window` numbered test frames addressed to RECEIVER_MAC out of the
 * send slot. bench_frame answers each returning frame with the sequence number `window` higher, so
 * a full window stays in flight until bench_check finds the duration has passed. The sent,
 * received and late counts then feed bench_lost.
 */
#include "trv/engine/benchmark.hpp"

#include "trv/common/byteorder.hpp"
#include "trv/common/clock.hpp"
#include "trv/engine/engine_state.hpp"
#include "trv/engine/interfaces.hpp"

#include <algorithm>
#include <cstring>

namespace trv {

namespace {

constexpr unsigned char RECEIVER_MAC[6] = {0x06, 0x02, 0x02, 0x02, 0x02, 0x02};
constexpr unsigned char SENDER_MAC[6] = {0x06, 0x01, 0x01, 0x01, 0x01, 0x01};
// The 32-bit big-endian sequence number sits right after the 14-byte Ethernet header and two zero
// bytes.
constexpr int SEQ_AT = 16;

void send_test_frame(EngineState &t, uint32_t seq) {
    BENCHMARK &b = t.bench;
    put32(b.frame + SEQ_AT, seq);
    // A frame the socket refuses counts as sent all the same.
    interface_send(t, b.send_slot, b.frame, b.packet_size);
    ++b.sent;
    b.last_seq = std::max(b.last_seq, seq);
}

uint32_t sequence(const unsigned char *f, int length) {
    // Frames too short for it give 0, which bench_frame never counts as late.
    return length >= SEQ_AT + 4 ? get32(f + SEQ_AT) : 0;
}

} // namespace

void bench_start(EngineState &t, int send, int receive) {
    BENCHMARK &b = t.bench;
    // Broadcast from RECEIVER_MAC with type 0x8b00, so that switches in between learn where
    // RECEIVER_MAC sits before test frames are addressed to it.
    unsigned char learn[14];
    memset(learn, 0xff, 6);
    memcpy(learn + 6, RECEIVER_MAC, 6);
    learn[12] = 0x8b;
    learn[13] = 0x00;
    interface_send(t, receive, learn, sizeof learn);

    b.running = 1;
    b.ran = true;
    b.sent = b.received = b.late = b.last_seq = 0;
    b.packet_size = t.params.get(P_BMPSIZE);
    b.window = t.params.get(P_BMWSIZE);
    b.duration = t.params.get(P_BMDURATION);
    b.start = uptime_seconds(t);
    b.send_slot = send;
    b.receive_slot = receive;
    // Zeroed, so every byte past the header and sequence number is zero up to packet_size.
    memset(b.frame, 0, sizeof b.frame);
    memcpy(b.frame, RECEIVER_MAC, 6);
    memcpy(b.frame + 6, SENDER_MAC, 6);
    b.frame[12] = 0x8b;
    b.frame[13] = 0x00;
    // Sequences 1 to window: with window 4, frames 1–4 go out, and the return of frame 1 sends
    // frame 5.
    for (int i = 1; i <= b.window; ++i) send_test_frame(t, static_cast<uint32_t>(i));
}

bool bench_check(EngineState &t) {
    BENCHMARK &b = t.bench;
    if (b.running && uptime_peek(t) >= b.start + static_cast<unsigned>(b.duration)) b.running = 0;
    return b.running != 0;
}

bool bench_frame(EngineState &t, const unsigned char *f, int length) {
    BENCHMARK &b = t.bench;
    // Tests `ran` rather than `running`, so frames that return after the end can still be counted
    // as late.
    if (!b.ran || memcmp(f, RECEIVER_MAC, 6) != 0) return false;
    uint32_t seq = sequence(f, length);
    if (!bench_check(t)) {
        // One of the last window, back after the end: not lost. The frame
        // goes on as ordinary traffic.
        if (seq >= 1 && seq <= b.last_seq) ++b.late;
        return false;
    }
    ++b.received;
    send_test_frame(t, seq + static_cast<uint32_t>(b.window));
    return true;
}

uint32_t bench_lost(const BENCHMARK &b) {
    // Clamped at zero, so the unsigned result cannot wrap.
    uint32_t back = b.received + b.late;
    return b.sent > back ? b.sent - back : 0;
}

} // namespace trv
