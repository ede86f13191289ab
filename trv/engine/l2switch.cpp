#include "trv/engine/l2switch.hpp"

#include "trv/engine/drops.hpp"
#include "trv/engine/engine_state.hpp"
#include "trv/engine/interfaces.hpp"
#include "trv/engine/machash.hpp"

#include <cstring>

namespace trv {

void l2_forward(EngineState &t, const unsigned char *frame, int length, int in, bool resolved) {
    if (length < 14) {
        drop_count(t.drops, DROP_SHORT);
        return;
    }
    ETHADDR dst;
    memcpy(dst.b, frame, 6);
    if (dst == ETHADDR{}) { // an unresolved next hop is never a destination
        drop_count(t.drops, DROP_UNRESOLVED);
        return;
    }
    int s = (dst.b[0] & 1) ? -1 : mh_lookup(t.mac, dst); // broadcast or multicast: flooded
    if (s < 0) {
        if (t.l2switch)
            if_send_others(t, in, frame, length);
        else
            drop_count(t.drops, DROP_NOT_SWITCHED);
        return;
    }
    if (resolved || (s != in && t.l2switch))
        interface_send(t, s, frame, length);
    else
        drop_count(t.drops, s == in ? DROP_SAME_PORT : DROP_NOT_SWITCHED);
}

} // namespace trv
