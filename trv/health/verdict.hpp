// Whether a target is operational: its checks judged together, the verdict
// handed to the engine, transitions logged and flagged for the alerts.
#pragma once

#include <string>

namespace trv {

struct ARPENTRY;
struct HealthState;
struct TARGET;

// The ARP entry that tells whether the target can be reached: its own, or
// for a target reached through IP-in-IP from another subnet, that of the
// router towards it.
const ARPENTRY *target_reach_entry(HealthState &h, const TARGET &g);

// Enabled, ARP up and every configured check within its time-out.
bool target_is_up(HealthState &h, int n);
// "disabled" or the comma-separated check results ("arp:up,ping:down").
std::string target_status_text(HealthState &h, int n);
// Judges target n and hands the verdict to the engine; a change is logged and
// flagged for the alerts. Called when something the verdict depends on
// changes: a probe's answer, a script's end, a command on the target, an ARP
// answer for its address, and once a second for the time-outs.
int target_evaluate(HealthState &h, int n);

} // namespace trv
