// `trv announce`: route announcements for a BGP speaker that runs this mode
// as a child and reads its standard output.
#include "trv/common/process_exit.hpp"
#include "trv/common/served_file.hpp"
#include "trv/process/process.hpp"
#include "trv/process/trv.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trv {

namespace {

void route_line(std::string &lines, const char *verb, uint32_t a) {
    char buf[80];
    snprintf(buf, sizeof buf, "%s route %u.%u.%u.%u/32 next-hop self\n", verb, a >> 24,
             (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
    lines += buf;
}

} // namespace

// Builds the sorted set of addresses to announce now and compares it by binary search with
// announced_, which stays sorted because it is always a moved `want`; withdrawals are written
// before announcements.
void ANNOUNCER::step(bool live, const SERVEDSNAPSHOT &now, std::string &lines) {
    std::vector<uint32_t> want;
    // When the source is not live, `want` stays empty and every announced address is withdrawn.
    if (live)
        for (uint32_t i = 0; i < now.count; ++i)
            if (now.entries[i] & SERVED_FLAG) want.push_back(static_cast<uint32_t>(now.entries[i]));
    std::sort(want.begin(), want.end());
    // On the first snapshot with entries, each address in it that is not wanted is withdrawn once,
    // whether or not this process announced it.
    if (!started_ && now.count > 0) {
        for (uint32_t i = 0; i < now.count; ++i) {
            auto a = static_cast<uint32_t>(now.entries[i]);
            if (!std::binary_search(want.begin(), want.end(), a)) route_line(lines, "withdraw", a);
        }
        started_ = true;
    }
    for (uint32_t a : announced_)
        if (!std::binary_search(want.begin(), want.end(), a)) route_line(lines, "withdraw", a);
    for (uint32_t a : want)
        if (!std::binary_search(announced_.begin(), announced_.end(), a))
            route_line(lines, "announce", a);
    announced_ = std::move(want);
}

// Each turn takes a snapshot, writes the changes and waits up to interval_ms on `in`, whose bytes
// are read and thrown away; end of input or a read error returns 0, a failed write or flush
// returns 74.
int announce_loop(int in, FILE *out, const std::function<bool(SERVEDSNAPSHOT &)> &source,
                  int interval_ms) {
    ANNOUNCER a;
    auto now = std::make_unique<SERVEDSNAPSHOT>();
    std::string lines;
    char drop[4096];
    for (;;) {
        bool live = source(*now);
        lines.clear();
        a.step(live, *now, lines);
        if (!lines.empty() &&
            (fwrite(lines.data(), 1, lines.size(), out) != lines.size() || fflush(out) != 0))
            return 74;
        pollfd p{in, POLLIN, 0};
        int rc = poll(&p, 1, interval_ms);
        if (rc < 0 && errno != EINTR) return 0;
        // A timeout or an interrupted poll starts the next turn.
        if (rc <= 0) continue;
        if (p.revents & POLLNVAL) return 0;
        ssize_t n = read(in, drop, sizeof drop);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return 0;
    }
}

SERVEDSOURCE::SERVEDSOURCE(std::string lock, std::string record)
    : lock_(std::move(lock)), path_(std::move(record)) {}

SERVEDSOURCE::~SERVEDSOURCE() {
    unmap();
}

// True only when the record loaded, the lock has a holder and the record's pid is that holder; on
// false, `s` may still hold the loaded entries, which step uses for its first withdrawals.
bool SERVEDSOURCE::read(SERVEDSNAPSHOT &s) {
    // The record first, live or not: the addresses of a dead daemon's
    // record are the ones an announcer before this one may have left.
    s.count = 0;
    const char *why = load(s);
    int holder = lock_holder(lock_);
    if (holder < 0) return note(lock_, strerror(errno));
    if (holder == 0) return note(lock_, "daemon not running");
    if (why) return note(path_, why);
    // A record that an earlier daemon left: the new one makes its own.
    if (s.pid != holder) return note(path_, "not yet made by the running daemon");
    return note(path_, nullptr);
}

const char *SERVEDSOURCE::load(SERVEDSNAPSHOT &s) {
    struct stat st;
    if (stat(path_.c_str(), &st) != 0) {
        unmap();
        return strerror(errno);
    }
    // A replaced file (other device or inode) is mapped anew, so a record made by a new daemon is
    // seen.
    if (!map_ || st.st_dev != dev_ || st.st_ino != ino_) {
        unmap();
        if (!map()) return strerror(errno);
    }
    if (!served_file_read(*map_, s)) {
        s.count = 0;
        return "not a record of this release";
    }
    return nullptr;
}

bool SERVEDSOURCE::map() {
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    void *m = MAP_FAILED;
    // Only sizeof(SERVEDRECORD) bytes are mapped; a shorter file fails with EINVAL. errno is saved
    // across close so the caller reports the failing call.
    if (fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) >= sizeof(SERVEDRECORD))
        m = mmap(nullptr, sizeof(SERVEDRECORD), PROT_READ, MAP_SHARED, fd, 0);
    else
        errno = EINVAL;
    int err = errno;
    close(fd);
    errno = err;
    if (m == MAP_FAILED) return false;
    map_ = static_cast<const SERVEDRECORD *>(m);
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return true;
}

void SERVEDSOURCE::unmap() {
    if (map_) munmap(const_cast<SERVEDRECORD *>(map_), sizeof(SERVEDRECORD));
    map_ = nullptr;
}

// A message is printed only when it differs from the last, so a lasting condition is reported
// once; success resets said_, so the next failure is printed again.
bool SERVEDSOURCE::note(const std::string &file, const char *why) {
    std::string now = why ? file + ": " + why : std::string();
    if (now != said_) {
        if (why && report)
            fprintf(stderr, "Torvane: announce: %s, nothing announced\n", now.c_str());
        said_ = now;
    }
    return why == nullptr;
}

namespace {

// Ten looks a second: a change reaches the speaker well within a second,
// at a cost of a few system calls a look.
constexpr int ANNOUNCE_INTERVAL_MS = 100;

} // namespace

int mode_announce(Trv &t) {
    SERVEDSOURCE source(instance_path(t, t.set.rundir, "trv%s.lock"),
                        instance_path(t, t.set.rundir, "trv%s.served"));
    return announce_loop(
        STDIN_FILENO, stdout, [&](SERVEDSNAPSHOT &s) { return source.read(s); },
        ANNOUNCE_INTERVAL_MS);
}

} // namespace trv
