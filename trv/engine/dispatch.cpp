#include "trv/engine/dispatch.hpp"

namespace trv {

// No interface can be attached yet, so no frame reaches this point; the
// steps of the data path come with the interfaces.
void dispatch(Trv &, int, unsigned char *, int) {}

} // namespace trv
