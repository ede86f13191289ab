// The daemon's state: every layer's record, assembled here on top so that a
// test can build a fresh daemon, with the hooks through which the modules
// above the engine take part in the data path.
#pragma once

#include "trv/command/command_state.hpp"
#include "trv/snmp/snmp_types.hpp"

namespace trv {

struct Trv : CommandState {
    explicit Trv(Platform *platform);
    SNMPSTATE snmp; // what the SNMP thread answers from
    // The threads work on this record: they end before any part of it goes.
    ~Trv();
};

} // namespace trv
