#include "trv/engine/l2switch.hpp"

#include "trv/common/trv.hpp"

namespace trv {

void cmd_l2switch(Trv &t, int, char **, Out &) { t.l2switch = 1; }
void cmd_no_l2switch(Trv &t, int, char **, Out &) { t.l2switch = 0; }

} // namespace trv
