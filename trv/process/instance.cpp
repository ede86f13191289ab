#include "trv/common/eventlog.hpp"
#include "trv/common/process_exit.hpp"
#include "trv/common/served_file.hpp"
#include "trv/process/process.hpp"
#include "trv/process/trv.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace trv {

bool instance_running(Trv &t, int instance) {
    std::string lock = instance_path(t.set.rundir, "trv%s.lock", instance);
    // Only test for the daemon's lock, never take it: a status query that held
    // the lock for a moment could make a daemon starting just then fail to
    // lock its instance. Testing needs no write access, so the listing works
    // for users other than root too.
    int fd = open(lock.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    if (lockf(fd, F_TEST, 0) == 0) {
        close(fd);
        if (t.set.debug) fprintf(stderr, "lock successful, no trv instance running.\n");
        return false;
    }
    close(fd);
    if (t.set.debug) fprintf(stderr, "lock not successful, trv instance running.\n");

    std::string pidfile = instance_path(t.set.rundir, "trv%s.pid", instance);
    fd = open(pidfile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    if (t.set.debug) fprintf(stderr, "%s opened\n", pidfile.c_str());
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    char *end = nullptr;
    long pid = strtol(buf, &end, 10);
    if (end == buf || pid <= 0) return false;
    t.set.last_pid = static_cast<int>(pid);
    std::string proc = "/proc/" + std::to_string(pid);
    int pfd = open(proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (pfd < 0) return false;
    close(pfd);
    return true;
}

bool instance_running(Trv &t) {
    return instance_running(t, t.set.instance);
}

void instance_files_create(Trv &t) {
    std::string lock = instance_path(t, t.set.rundir, "trv%s.lock");
    // The descriptor stays open (and the lock held) for the daemon's life.
    int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "ERROR: cannot create LOCKFILE %s, exiting.\n", lock.c_str());
        if (t.set.debug) fprintf(stderr, "%s\n", strerror(errno));
        process_exit(t, 69);
    }
    if (lockf(fd, F_TLOCK, 0) != 0) {
        fprintf(stderr, "ERROR: unable to set lock on %s, exiting.\n", lock.c_str());
        process_exit(t, 69);
    }
    // The route announcer, which runs as a user of its own, reads the lock
    // to tell whether the daemon lives.
    if (fchmod(fd, 0644) != 0) { /* the owner's own umask then decides */
    }
    char pid[32];
    int n = snprintf(pid, sizeof pid, "%d\n", getpid());
    if (pwrite(fd, pid, static_cast<size_t>(n), 0) != n) { /* the lock is what counts */
    }
    // Made only now that the lock is held: the record names this process,
    // and a reader takes it as live only while this process holds the lock.
    std::string served = instance_path(t, t.set.rundir, "trv%s.served");
    t.served.record = served_file_create(served, static_cast<int32_t>(getpid()));
    if (!t.served.record)
        log_msg(t, 3, "cannot create %s (%s): no route announcer sees this daemon", served.c_str(),
                strerror(errno));

    std::string pidfile = instance_path(t, t.set.rundir, "trv%s.pid");
    int pfd = open(pidfile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (pfd < 0) {
        fprintf(stderr, "ERROR: cannot create PIDFILE %s, exiting.\n", pidfile.c_str());
        if (t.set.debug) fprintf(stderr, "%s\n", strerror(errno));
        process_exit(t, 69);
    }
    // Not truncated: a longer stale number behind ours ends at our newline.
    if (pwrite(pfd, pid, static_cast<size_t>(n), 0) != n) {
        fprintf(stderr, "ERROR: cannot create PIDFILE %s, exiting.\n", pidfile.c_str());
        process_exit(t, 69);
    }
    close(pfd);
}

void list_instances(Trv &t) {
    for (int i = 0; i <= 128; ++i) {
        if (instance_running(t, i)) {
            printf("%3d running\n", i);
            continue;
        }
        std::string conf = instance_path(t.set.confdir, "trv%s.conf", i);
        FILE *f = fopen(conf.c_str(), "re");
        if (f) {
            fclose(f);
            printf("%3d off\n", i);
        }
    }
}

} // namespace trv
