#pragma once

namespace trv {

struct Trv;

// The work of every new second: ARP, probes, session scan, evaluations.
void periodic_tick(Trv &t);

} // namespace trv
