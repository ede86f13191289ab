#include "trv/common/trv.hpp"
#include "trv/process/process.hpp"

#include <cstdlib>

namespace trv {

void ctl_client(Trv &, const char *, const char *) { exit(0); }

} // namespace trv
