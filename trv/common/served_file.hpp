// The virtual addresses this node serves, as the daemon publishes them for
// a route announcer (`trv announce`) in a small shared-memory file in the
// run directory. The daemon's main thread writes the mapping with plain
// stores and never a system call; the announcer maps it read-only and needs
// no privileges: nothing it does reaches the daemon.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace trv {

// One address per entry, distinct addresses sorted as numbers. A server
// address counts whatever the server's state; SERVED says it can be served
// now, so that an announcer started late knows which routes to take back.
constexpr uint32_t SERVED_MAX = 512;
constexpr uint64_t SERVED_FLAG = uint64_t{1} << 32;
constexpr uint32_t SERVED_VERSION = 1;

// Entry bits 0 to 31: the address as a host-order number; bit 32: served.
inline uint64_t served_entry(uint32_t addr_host, bool served) {
    return addr_host | (served ? SERVED_FLAG : 0);
}

struct SERVEDRECORD {
    char magic[8];
    uint32_t version;
    uint32_t capacity;
    // The writing daemon's process: the record is live only while that
    // process holds the instance's lock.
    std::atomic<int32_t> pid;
    // Odd while the writer changes the entries: a reader that saw an odd
    // count, or a different one after its copy, copies again.
    std::atomic<uint32_t> seq;
    std::atomic<uint32_t> count;
    std::atomic<uint64_t> entries[SERVED_MAX];
};
static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// Writer: a fresh record for process `pid` made at `path` (through a
// temporary file and a rename, so that a reader never maps a half-made
// one, nor a record of an earlier daemon once the new one exists), mode
// 0644. nullptr with errno set when it cannot be made.
SERVEDRECORD *served_file_create(const std::string &path, int32_t pid);
// Writer: the entries, when they differ from those published.
void served_file_write(SERVEDRECORD &r, const uint64_t *entries, uint32_t count);

// One consistent copy of a record.
struct SERVEDSNAPSHOT {
    int32_t pid = 0;
    uint32_t count = 0;
    uint64_t entries[SERVED_MAX];
};
// Reader: copies the record; false when the writer was busy for every try
// (a stopped writer leaves an odd count behind).
bool served_file_read(const SERVEDRECORD &r, SERVEDSNAPSHOT &out);

// Reader: the process that holds a lock on the file at `path`, 0 when none
// does, -1 when the file cannot be opened (errno says why). Needs only read
// access and takes no lock.
int lock_holder(const std::string &path);

} // namespace trv
