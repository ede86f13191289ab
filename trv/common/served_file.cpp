#include "trv/common/served_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trv {

namespace {
constexpr char MAGIC[8] = {'T', 'R', 'V', 'S', 'E', 'R', 'V', '\0'};
}

SERVEDRECORD *served_file_create(const std::string &path, int32_t pid) {
    std::string tmp = path + ".new";
    unlink(tmp.c_str()); // left by a start that failed half-way
    int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    void *m = MAP_FAILED;
    // Readable for the announcer, whatever the umask: it runs as a user of
    // its own.
    if (fchmod(fd, 0644) == 0 && ftruncate(fd, sizeof(SERVEDRECORD)) == 0)
        m = mmap(nullptr, sizeof(SERVEDRECORD), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    int err = errno;
    close(fd);
    if (m == MAP_FAILED) {
        unlink(tmp.c_str());
        errno = err;
        return nullptr;
    }
    // The header is there before the name is: a reader never maps a record
    // without it.
    auto *r = static_cast<SERVEDRECORD *>(m);
    memcpy(r->magic, MAGIC, sizeof MAGIC);
    r->version = SERVED_VERSION;
    r->capacity = SERVED_MAX;
    r->pid.store(pid, std::memory_order_release);
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        err = errno;
        munmap(m, sizeof(SERVEDRECORD));
        unlink(tmp.c_str());
        errno = err;
        return nullptr;
    }
    return r;
}

void served_file_write(SERVEDRECORD &r, const uint64_t *entries, uint32_t count) {
    if (count > SERVED_MAX) count = SERVED_MAX;
    bool same = r.count.load(std::memory_order_relaxed) == count;
    for (uint32_t i = 0; same && i < count; ++i)
        same = r.entries[i].load(std::memory_order_relaxed) == entries[i];
    if (same) return;
    // Release stores throughout, not a fence (the thread sanitizer does not
    // model fences): a reader that sees any new entry also sees the odd
    // count stored before it. On x86 these are plain stores.
    uint32_t s = r.seq.load(std::memory_order_relaxed);
    r.seq.store(s + 1, std::memory_order_relaxed);
    for (uint32_t i = 0; i < count; ++i) r.entries[i].store(entries[i], std::memory_order_release);
    r.count.store(count, std::memory_order_release);
    r.seq.store(s + 2, std::memory_order_release);
}

bool served_file_read(const SERVEDRECORD &r, SERVEDSNAPSHOT &out) {
    if (memcmp(r.magic, MAGIC, sizeof MAGIC) != 0 || r.version != SERVED_VERSION) return false;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        uint32_t before = r.seq.load(std::memory_order_acquire);
        if (before & 1) continue;
        // Acquire loads keep the second look at the count after the copy.
        uint32_t n = r.count.load(std::memory_order_acquire);
        if (n > SERVED_MAX) n = SERVED_MAX;
        for (uint32_t i = 0; i < n; ++i)
            out.entries[i] = r.entries[i].load(std::memory_order_acquire);
        if (r.seq.load(std::memory_order_relaxed) != before) continue;
        out.count = n;
        out.pid = r.pid.load(std::memory_order_acquire);
        return true;
    }
    return false;
}

int lock_holder(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct flock fl = {};
    fl.l_type = F_WRLCK; // conflicts with any lock: says who holds one
    fl.l_whence = SEEK_SET;
    int rc = fcntl(fd, F_GETLK, &fl);
    int err = errno;
    close(fd); // this process holds no lock there, so none is dropped
    if (rc != 0) {
        errno = err;
        return -1;
    }
    return fl.l_type == F_UNLCK ? 0 : static_cast<int>(fl.l_pid);
}

} // namespace trv
