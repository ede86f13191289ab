/*
 * Chooses a frame's output by destination MAC: the learned slot from the MAC table, a flood to the
 * other slots for group or unknown MACs when switching is on, else a counted drop.
 */
#include "trv/engine/l2switch.hpp"

#include "trv/engine/drops.hpp"
#include "trv/engine/engine_state.hpp"
#include "trv/engine/frame_view.hpp"
#include "trv/engine/interfaces.hpp"
#include "trv/engine/machash.hpp"

namespace trv {

void l2_forward(EngineState &t, const FrameView &v, int in, bool resolved) {
    const ETHADDR dst = eth_at(v.dst_mac());
    if (dst == ETHADDR{}) { // an unresolved next hop is never a destination
        drop_count(t.drops, DROP_UNRESOLVED);
        return;
    }
    int s = (dst.b[0] & 1) ? -1 : mh_lookup(t.mac, dst); // broadcast or multicast: flooded
    if (s < 0) {
        if (t.l2switch)
            if_send_others(t, in, v.frame, v.length);
        else
            drop_count(t.drops, DROP_NOT_SWITCHED);
        return;
    }
    // A MAC learned on the arrival slot is sent back there only when resolved.
    if (resolved || (s != in && t.l2switch))
        interface_send(t, s, v.frame, v.length);
    else
        drop_count(t.drops, s == in ? DROP_SAME_PORT : DROP_NOT_SWITCHED);
}

} // namespace trv
