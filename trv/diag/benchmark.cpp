/*
 * Starts a throughput benchmark between two packet-socket interfaces and reports on it.
 * cmd_benchmark refuses while bench_check reports a run, resolves both interface names to network
 * slots, then hands them to bench_start. show_benchmark reads the same BENCHMARK record in one of
 * three states: running, never run, or finished.
 */
#include "trv/diag/benchmark.hpp"

#include "trv/command/command_state.hpp"
#include "trv/common/clock.hpp"
#include "trv/common/out.hpp"
#include "trv/common/reply.hpp"
#include "trv/engine/benchmark.hpp"
#include "trv/engine/interfaces.hpp"

namespace trv {

namespace {
// A packet socket's slot; the control pipe's slot is no interface to send
// test frames on.
int network_index(CommandState &t, const char *name) {
    int i = if_find(t, name);
    // The index from if_find is kept only when its slot is of kind IF_NETWORK; anything else
    // yields -1.
    return i >= 0 && t.ifs.slots[i].kind == IF_NETWORK ? i : -1;
}

void settings(const BENCHMARK &b, Out &out) {
    out.print("    duration (seconds) : %d\n", b.duration);
    out.print("    packetsize         : %d\n", b.packet_size);
    out.print("    window size        : %d\n", b.window);
    out.print("    packets sent       : %u\n", b.sent);
    out.print("    packets received   : %u\n", b.received);
}
} // namespace

void cmd_benchmark(CommandState &t, int, char **argv, Out &out) {
    if (bench_check(t)) {
        cmd_fail(t, out, "benchmark alread active and running\n");
        return;
    }
    int send = network_index(t, argv[1]);
    int receive = network_index(t, argv[2]);
    if (send < 0 || receive < 0) {
        // Only one bad name is reported; when both fail, argv[1] is named.
        cmd_fail(t, out, "invalid interface specifier \"%s\"\n", send < 0 ? argv[1] : argv[2]);
        return;
    }
    bench_start(t, send, receive);
}

void show_benchmark(CommandState &t, Out &out) {
    const BENCHMARK &b = t.bench;
    unsigned now = uptime_seconds(t);
    if (bench_check(t)) {
        out.put("  benchmark active and running:\n");
        settings(b, out);
        // Remaining seconds are start plus duration minus now in unsigned arithmetic: start 100,
        // duration 30, now 110 gives 20.
        out.print("    seconds remaining  : %d\n",
                  static_cast<int>(b.start + static_cast<unsigned>(b.duration) - now));
        return;
    }
    if (!b.ran) {
        out.put("  no benchmark data available\n");
        return;
    }
    out.put("  benchmark finished with the following results:\n");
    settings(b, out);
    out.print("    lost packets       : %u\n", bench_lost(b));
    out.print("    packets per second : %u\n", b.received / static_cast<unsigned>(b.duration));
    out.print("    bytes per second   : %.0f\n",
              static_cast<double>(b.packet_size) * b.received / b.duration);
}

} // namespace trv
