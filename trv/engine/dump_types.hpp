// A traffic dump's way to the disk: the bytes libpcap's writer produces go
// into a ring in memory, which the dump thread writes out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>

namespace trv {

// Where the byte stream changes file: at byte `pos`, the file before ends
// (DUMP_END), a file opened by the command takes over (DUMP_USE, `fd`), or
// the dump thread opens the next file of the rotation (DUMP_NEXT, named for
// `when` in `dir`).
enum DumpMarkKind { DUMP_END, DUMP_USE, DUMP_NEXT };

struct DUMPMARK {
    uint64_t pos = 0;
    int kind = DUMP_END;
    int fd = -1;
    uint32_t gen = 0; // the file's number, for telling which open failed
    time_t when = 0;
    char base[600] = {}; // directory and interface name: "%s/%s"
};

struct DUMPSTREAM {
    static constexpr size_t BYTES = size_t{16} << 20;
    static constexpr uint32_t MARKS = 64;
    DUMPSTREAM() : ring(new unsigned char[BYTES]) {}

    std::unique_ptr<unsigned char[]> ring;
    // Bytes put in (main thread) and written out or discarded (dump thread),
    // counted from the start: the ring holds head - tail of them.
    std::atomic<uint64_t> head{0};
    std::atomic<uint64_t> tail{0};
    DUMPMARK marks[MARKS];
    std::atomic<uint32_t> mark_head{0}, mark_tail{0};
    // Main thread: the number of the current file. Dump thread: the number
    // of the last file it could not open.
    uint32_t gen = 0;
    std::atomic<uint32_t> failed_gen{0};
    // Dump thread only.
    int fd = -1;
    bool write_error_logged = false;
};

// The dump thread and the streams of every slot, each made at the slot's
// first dump and kept for the life of the table.
struct DUMPS {
    DUMPS() = default;
    DUMPS(const DUMPS &) = delete;
    DUMPS &operator=(const DUMPS &) = delete;
    ~DUMPS() {
        for (auto &s : stream) delete s.load();
    }
    std::atomic<DUMPSTREAM *> stream[32] = {};
    int thread = 0; // 0 not started, 1 running, -1 could not be started
};

} // namespace trv
