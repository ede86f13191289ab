#include "trv/engine/tick.hpp"

namespace trv {

// The periodic work grows with the tables it serves (ARP, probes, sessions).
void periodic_tick(Trv &) {}

} // namespace trv
