#include "trv/config/check.hpp"

namespace trv {

// Networks, servers and targets cannot be configured yet, so there is nothing
// that could be inconsistent; the check grows with the configuration records.
void cmd_check(Trv &, int, char **, Out &) {}

} // namespace trv
