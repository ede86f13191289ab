#include "trv/common/keyed_hash.hpp"

#include <chrono>
#include <sys/random.h>
#include <unistd.h>

namespace trv {

HASHKEY fresh_hash_key() {
    HASHKEY k;
    if (getrandom(&k, sizeof k, 0) != sizeof k) {
        // Without the kernel's source, something an outsider does not see.
        auto now =
            static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        k.k0 = now * 0x9e3779b97f4a7c15ULL ^ static_cast<uint64_t>(getpid());
        k.k1 = reinterpret_cast<uintptr_t>(&k) ^ (now << 17);
    }
    return k;
}

HASHKEY process_hash_key() {
    static const HASHKEY key = fresh_hash_key();
    return key;
}

} // namespace trv
