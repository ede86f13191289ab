// The daemon's state: every layer's record, assembled here on top so that a
// test can build a fresh daemon, with the hooks through which the modules
// above the engine take part in the data path.
#pragma once

#include "trv/command/command_state.hpp"
#include "trv/snmp/snmp_types.hpp"

#include <string>

namespace trv {

// What a control session leaves for the next read of its channel (see
// ctl_input): the start of a line whose line end has not come, the length
// so far of an over-long line being skipped, a carriage return that ended
// the last read (a line feed behind it belongs to it), a session mark that
// ended it (a second one right behind it drops the queued answers), a
// session ended for answers left unread (its input is skipped up to the
// next mark), and the session's open block. Indexed like the slots.
struct CTLSESSION {
    std::string carry;
    size_t overlong = 0;
    bool after_cr = false;
    bool after_mark = false;
    bool ended = false;
    std::string block_item, block_index;
};

struct Trv : CommandState {
    explicit Trv(Platform *platform);
    CTLSESSION ctl[MAX_SLOTS];
    SNMPSTATE snmp; // what the SNMP thread answers from
    // The threads work on this record: they end before any part of it goes.
    ~Trv();
};

} // namespace trv
