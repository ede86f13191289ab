#include "trv/command/interpreter.hpp"
#include "trv/common/clock.hpp"
#include "trv/common/eventlog.hpp"
#include "trv/common/process_exit.hpp"
#include "trv/engine/served.hpp"
#include "trv/engine/sessions.hpp"
#include "trv/engine/workers.hpp"
#include "trv/health/spawn.hpp"
#include "trv/metrics/metrics.hpp"
#include "trv/process/process.hpp"
#include "trv/process/trv.hpp"
#include "trv/snmp/snmp.hpp"

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace trv {

namespace {
void print_shutdown(Trv &t, bool instance_form) {
    int pid = t.set.last_pid;
    bool still = instance_running(t);
    int inst = t.set.instance;
    if (still) {
        if (instance_form && inst != 0)
            printf("Torvane: cannot shutdown instance %d PID %d\n", inst, pid);
        else
            printf("Torvane: cannot shutdown PID %d\n", pid);
    } else if (inst != 0) {
        printf("Torvane: shutdown of instance %d PID %d complete\n", inst, pid);
    } else {
        printf("Torvane: shutdown of PID %d complete\n", pid);
    }
}

void close_inherited() {
    struct rlimit rl;
    long top = getrlimit(RLIMIT_NOFILE, &rl) == 0 ? static_cast<long>(rl.rlim_cur) : 1024;
    for (long fd = 3; fd < top; ++fd) close(static_cast<int>(fd));
}
} // namespace

int mode_stop(Trv &t) {
    if (!instance_running(t)) {
        printf("Torvane: not running\n");
        return 0;
    }
    kill(t.set.last_pid, SIGHUP);
    sleep(1);
    print_shutdown(t, true);
    return 0;
}

int mode_status(Trv &t) {
    int inst = t.set.instance;
    if (instance_running(t)) {
        if (inst == 0)
            printf("Torvane: running with PID %d\n", t.set.last_pid);
        else
            printf("Torvane: instance %d running with PID %d\n", inst, t.set.last_pid);
    } else if (inst == 0) {
        printf("Torvane: not running\n");
    } else {
        printf("Torvane: instance %d not running\n", inst);
    }
    return 0;
}

int mode_purge(Trv &t) {
    int inst = t.set.instance;
    if (instance_running(t)) {
        printf("Torvane: cannot purge running instance %d\n", inst);
        fflush(stdout);
        process_exit(t, 77);
    }
    std::string conf = instance_path(t, t.set.confdir, "trv%s.conf");
    if (access(conf.c_str(), F_OK) != 0) {
        printf("Torvane: %s of instance %d not present\n", conf.c_str(), inst);
        fflush(stdout);
        process_exit(t, 77);
    }
    if (unlink(conf.c_str()) != 0) {
        printf("Torvane: unable to remove %s\n", conf.c_str());
        fflush(stdout);
        process_exit(t, 77);
    }
    printf("Torvane: %s successfully deleted\n", conf.c_str());
    return 0;
}

namespace {
void refuse_if_running(Trv &t) {
    if (!instance_running(t)) return;
    printf("Torvane: already running with PID %d\n", t.set.last_pid);
    fflush(stdout);
    log_msg(t, 3, "exiting due to already running process with PID %d", t.set.last_pid);
    process_exit(t, 77);
}
} // namespace

void mode_restart(Trv &t) {
    if (instance_running(t)) {
        kill(t.set.last_pid, SIGHUP);
        sleep(1);
        // The restart reports a failed shutdown without the instance form.
        print_shutdown(t, false);
    } else {
        printf("Torvane: not yet running\n");
    }
    fflush(stdout);
    mode_start(t);
}

int mode_check(Trv &t, const char *file) {
    t.set.offline = 1;
    t.log.use_syslog = false;
    engine_tables_create(t);
    cmd_register_all(t);
    int errors = config_check_file(t, file, stderr);
    if (errors < 0) return 66;
    if (errors > 0) {
        fprintf(stderr, "Torvane: %s: %d error%s\n", file, errors, errors == 1 ? "" : "s");
        return 65;
    }
    printf("Torvane: %s: no errors\n", file);
    return 0;
}

void mode_start(Trv &t) {
    close_inherited();
    // Nothing of a running instance is touched, its control pipes least of
    // all: a second daemon reading them would take commands meant for the
    // first.
    refuse_if_running(t);
    engine_tables_create(t);
    // The first chunk of sessions is made here rather than under the first
    // client's frame, which would wait while 3 MB are cleared.
    st_newchunk(t, t.sessions);
    ctl_open(t, "trv%s.in", "trv%s.out");
    ctl_open(t, "trvaux%s.in", "trvaux%s.out");
    cmd_register_all(t);

    if (t.set.instance == 0)
        printf("Torvane: starting up ...\n");
    else
        printf("Torvane: starting up instance %d ...\n", t.set.instance);
    fflush(stdout);

    int report = -1;
    if (!t.set.foreground) {
        report = daemonize(t);
        if (t.set.instance == 0)
            log_msg(t, 6, "Torvane %d.%d: starting background operation", t.set.release_major,
                    t.set.release_minor);
        else
            log_msg(t, 6, "Torvane %d.%d: starting background operation (instance %d)",
                    t.set.release_major, t.set.release_minor, t.set.instance);
    }
    log_writer_start(t);
    // Before the pid file names this process: from then on `trv stop` may
    // signal it, and the signal ends it in order even during the load.
    stop_signals_install();
    // Children nobody waits for (stopped plugins) are collected; scripts and
    // alerts are waited for by their own threads and never taken here.
    reaper_install();
    if (chdir("/") != 0) { /* nothing depends on the working directory */
    }
    instance_files_create(t);
    load_config(t);
    if (report < 0) {
        load_report_print(t.interp.config_errors);
    } else {
        char text[16];
        int n = snprintf(text, sizeof text, "%d\n", t.interp.config_errors);
        if (write(report, text, static_cast<size_t>(n)) < 0) { /* the starter is gone */
        }
        close(report);
    }
    snmp_open_pipes(t, t.snmp);
    snmp_refresh(t);
    served_publish(t);
    uptime_seconds(t);
    snmp_thread_start(t, t.snmp);
    metrics_refresh(t, true);
    metrics_thread_start(t, t.metrics);
    main_loop(t);
}

} // namespace trv
