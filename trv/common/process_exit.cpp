/*
 * Ends the daemon in order: runs any registered release and flush hooks, logs and flushes the exit
 * code, then exits through the platform.
 */
#include "trv/common/process_exit.hpp"

#include "trv/common/core.hpp"
#include "trv/common/eventlog.hpp"
#include "trv/common/platform.hpp"

namespace trv {

void process_exit(CoreState &t, int code) {
    if (t.release_hook) t.release_hook(t);
    if (t.flush_hook) t.flush_hook(t);
    log_msg(t, 6, "exiting with returncode %d", code);
    log_flush(t, 500);
    t.os->exit(code);
    __builtin_unreachable();
}

} // namespace trv
