#include "trv/common/pool.hpp"

#include <sys/mman.h>

namespace trv {

void *pool_reserve(size_t bytes) {
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // At millions of entries every lookup lands on a different page, and 4
    // KiB pages make each one a TLB miss.
    madvise(p, bytes, MADV_HUGEPAGE);
    return p;
}

void pool_release(void *p, size_t bytes) {
    munmap(p, bytes);
}

} // namespace trv
