// Traffic dumps: every frame an interface reads or sends, recorded into
// libpcap savefiles that rotate by size.
//
// The main thread never waits on the disk for a dump. libpcap's writer puts
// each record into an unbuffered stream whose bytes go straight into the
// slot's DUMPSTREAM, a ring in memory; the dump thread writes the ring out,
// opens the next file at a rotation and closes the last one. A frame the
// ring has no room for (a disk slower than the traffic) is left out of the
// dump and counted, never waited for.
#pragma once

#include "trv/engine/interface_types.hpp"

#include <ctime>

namespace trv {

struct EngineState;

enum class DumpOpen { OK, NO_DEVICE, NO_FILE };

// Starts a dump of network slot `s` into directory `dir`; a dump already
// running on the slot ends first. The first file is opened here, so that the
// command can say when it cannot be.
DumpOpen dump_open(EngineState &t, INTERFACE &s, const char *dir);
// Records one frame read or sent on slot `s`, time-stamped `sec`.`usec`, and
// rotates when the bytes dumped reach `dumprotation` MiB.
void dump_write(EngineState &t, INTERFACE &s, const unsigned char *frame, int length, long sec,
                long usec);
// The same, time-stamped now.
void dump_write_now(EngineState &t, INTERFACE &s, const unsigned char *frame, int length);
// Ends the current file and starts the next one in the same directory.
void dump_rotate(EngineState &t, INTERFACE &s);
// Ends the slot's dump (both handles cleared; the directory stays). Its last
// file is complete once the dump thread has written what is queued.
void dump_close(EngineState &t, INTERFACE &s);
// Waits at most `ms` milliseconds until the dump thread has written every
// queued byte and closed every ended file; true when it has.
bool dump_drain(EngineState &t, int ms);
// Ends every running dump and waits a little for the files: the process ends.
void dump_close_all(EngineState &t);

inline bool dump_running(const INTERFACE &s) {
    return s.dump_capture && s.dump_writer;
}

} // namespace trv
