#include "trv/engine/l2switch.hpp"

#include "trv/common/trv.hpp"
#include "trv/engine/interfaces.hpp"
#include "trv/engine/machash.hpp"

#include <cstring>

namespace trv {

void l2_forward(Trv &t, const unsigned char *frame, int length, int in, bool resolved) {
    if (length < 14) return;
    ETHADDR dst;
    memcpy(dst.b, frame, 6);
    if (dst.b[0] & 1) { // broadcast or multicast
        if (t.l2switch) if_send_others(t, in, frame, length);
        return;
    }
    int s = mh_lookup(t.mac, dst);
    if (s < 0) {
        if (t.l2switch) if_send_others(t, in, frame, length);
        return;
    }
    if (resolved || (s != in && t.l2switch)) interface_send(t, s, frame, length);
}

void cmd_l2switch(Trv &t, int, char **, Out &) {
    t.l2switch = 1;
}
void cmd_no_l2switch(Trv &t, int, char **, Out &) {
    t.l2switch = 0;
}

} // namespace trv
