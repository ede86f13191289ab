// Whether targets and the gateway are operational.
#pragma once

#include <cstdint>
#include <string>

namespace trv {

struct Trv;
struct ARPENTRY;

// The ARP part of a target's health: the entry exists and, unless it is a
// loopback target's, it was answered and is not older than `arptimeout`.
bool target_arp_up(Trv &t, const ARPENTRY *e, unsigned now);
bool target_is_up(Trv &t, int n);
// "disabled" or the comma-separated check results ("arp:up,ping:down").
std::string target_status_text(Trv &t, int n);
// Recomputes `status`; a change is logged and flagged for the alert thread.
int target_evaluate(Trv &t, int n);
// Publishes for the script and alert threads of target n, under its lock,
// what they need of it: whether it is enabled, its address and port, and
// the status text when its script shows one. Main thread; targets_publish
// does it for every target whose threads run, once a second.
void target_publish(Trv &t, int n);
void targets_publish(Trv &t);
// Soft-disable, load and session limits, then the evaluation.
bool target_usable(Trv &t, int n);
int gateway_evaluate(Trv &t);
// The figure v (agent value, sessions, bandwidth) after scale and offset.
int64_t effective_load(const Trv &t, int n, int64_t v);

// Age test of a check: passed while now - lastok < timeout (unsigned).
inline bool check_young(unsigned now, int32_t lastok, int32_t timeout) {
    return now - static_cast<uint32_t>(lastok) < static_cast<uint32_t>(timeout);
}

} // namespace trv
