// Which target a new (or failed-over) session of a virtual server gets.
#pragma once

#include "trv/common/wire_types.hpp"
#include "trv/config/records_types.hpp"
#include "trv/engine/maglev.hpp"

#include <cstdint>

namespace trv {

struct EngineState;
struct FrameView;

// The plugin's choice, else the server's method over its targets, else the
// next usable backup. A target number, or 0 or less when none is usable.
// `frame` is the client's IPv4 frame.
int select_target(EngineState &t, int server, const FrameView &frame);

// The weighted random choice over the server's usable targets, whatever its
// method: 0 when none is usable.
int select_random(EngineState &t, int server);

// One choice worked out without being made: what select_target would choose
// and the state it would leave, so that the diagnostics can say why.
enum SelectBy { SELECT_NONE, SELECT_PLUGIN, SELECT_METHOD, SELECT_BACKUP };

struct SELECTION {
    int target = 0; // a target number; 0 none; below 0 the plugin refused
    SelectBy by = SELECT_NONE;
    // A weighted random draw was due and not made (see `draw` below): the
    // method has candidates, and which one is left to chance.
    bool undrawn = false;
    // The round-robin positions after the choice.
    int32_t rr_next = 0, backup_next = 0;
    // random and rndagent (`weighed`): per list position the candidate mark,
    // the effective agent value and the weight drawn by, and their sum. Left
    // unset by the other methods, which every new session pays for.
    bool weighed = false;
    int32_t mark[MAX_SERVER_TARGETS];
    int32_t agent[MAX_SERVER_TARGETS];
    int32_t weight[MAX_SERVER_TARGETS];
    int64_t weight_sum = 0;
    // maglev: the flow's slot, what the table holds there, the choice.
    MAGLEVPICK maglev;
};

// The choice for a new session of `client` (and `cport`, which counts only
// with port relevance) changing nothing: `plugin` stands for the plugin's
// answer (0 when there is none or it was not asked); `draw` makes the random
// draw of the weighted methods, which otherwise is left open.
void select_work(EngineState &t, int server, const IP4ADDR &client, be16 cport, int plugin,
                 bool draw, SELECTION &out);

// The flow key by which the `maglev` method finds a client's slot.
uint64_t select_flow_key(const SERVER &s, const IP4ADDR &client, be16 cport);

} // namespace trv
