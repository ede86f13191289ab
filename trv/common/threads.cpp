#include "trv/common/threads.hpp"

#include "trv/common/eventlog.hpp"
#include "trv/common/trv.hpp"

#include <pthread.h>

namespace trv {

bool thread_start(Trv &t, void *(*entry)(void *), void *arg) {
    pthread_t id;
    if (pthread_create(&id, nullptr, entry, arg) != 0) {
        log_msg(t, 3, "unable to create thread");
        return false;
    }
    pthread_detach(id);
    return true;
}

} // namespace trv
