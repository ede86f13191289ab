/*
 * Parses the command line of every run of the program and hands it to one mode. Options come
 * first: those that answer a query (release, instances, configuration check, SNMP requests, help)
 * exit inside the option loop, and the rest only set debug, foreground or the instance. What
 * remains must be a mode word and, optionally, an instance number. Every mode but announce needs
 * root, and announce is dispatched before the others.
 */
#include "trv/common/process_exit.hpp"
#include "trv/process/process.hpp"
#include "trv/process/trv.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <syslog.h>
#include <unistd.h>

namespace trv {

namespace {
// SIGUSR1's default action ends the process; this empty handler keeps it alive, and with no
// SA_RESTART flag the signal interrupts a blocking call instead.
void on_usr1(int) {}

// Takes the leading decimal digits of s, so "7x" gives 7 while "x7", "-1" and "129" are refused;
// instance is changed only on success.
bool parse_instance(const char *s, int &instance) {
    char *end = nullptr;
    long v = strtol(s, &end, 10);
    if (end == s || v < 0 || v > 128) return false;
    instance = static_cast<int>(v);
    return true;
}

constexpr const char OPTIONS_HELP[] =
    "  modes:   start, stop, restart, status, purge,\n"
    "           control or ctl, auxctl (interactive, or the lines of a pipe),\n"
    "           announce (routes to the virtual addresses served, for a BGP\n"
    "           speaker's process API; needs no root)\n"
    "  -d       debug: the log on standard error, in the foreground\n"
    "  -f       foreground\n"
    "  -i <n>   instance 0 to 128 (default 0)\n"
    "  -r       the release\n"
    "  -I       the instances that run or have a configuration\n"
    "  -C <file>  check a configuration file without starting anything:\n"
    "           every error with its line, exit 0 without errors, 65 with\n"
    "  -g <oid>, -n <oid>, -s <oid> <type> <value>\n"
    "           get, get-next and set of the SNMP daemon's pass program\n"
    "           (pass .1.3.6.1.4.1.48213.1 /usr/sbin/trv [-i <n>])\n"
    "  -p       the SNMP daemon's persistent pass program, many requests\n"
    "           over one process (pass_persist .1.3.6.1.4.1.48213.1\n"
    "           /usr/sbin/trv [-i <n>] -p)\n"
    "  -h       this text\n\n";

[[noreturn]] void usage(Trv &t) {
    print_usage(t);
    exit(64);
}

[[noreturn]] void invalid_instance() {
    fprintf(stderr, "Torvane: invalid instance number\n");
    exit(64);
}

} // namespace

int trv_main(Trv &t, int argc, char **argv) {
    if (setuid(geteuid()) != 0) { /* already the effective user */
    }
    srandom(static_cast<unsigned>(getpid()));
    openlog("Torvane", LOG_PID | LOG_CONS | LOG_ODELAY, LOG_DAEMON);
    struct sigaction sa = {};
    sa.sa_handler = on_usr1;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    initialize_release_variables(t, TRV_REVISION_KEYWORD, TRV_DATE_KEYWORD);

    // With opterr zero getopt prints nothing of its own: an unknown option or a missing argument
    // returns '?', which falls to usage and exit 64.
    opterr = 0;
    int c;
    // Options act in the order given, so -i only reaches a -C, -g, -n or -p that comes after it;
    // those exit inside the loop.
    while ((c = getopt(argc, argv, "dfg:i:n:prs:IC:h")) != -1) {
        switch (c) {
        case 'd':
            t.set.debug = 1;
            t.set.foreground = 1;
            break;
        case 'f':
            t.set.foreground = 1;
            break;
        case 'i':
            if (!parse_instance(optarg, t.set.instance)) invalid_instance();
            break;
        case 'r':
            printf("%d.%d\n", t.set.release_major, t.set.release_minor);
            exit(0);
        case 'I':
            list_instances(t);
            exit(0);
        case 'C':
            exit(mode_check(t, optarg));
        case 'h':
            print_usage(t);
            fputs(OPTIONS_HELP, stderr);
            exit(0);
        case 'g':
        case 'n':
            // Nothing may follow the OID of -g or -n.
            if (optind != argc) usage(t);
            exit(snmp_request(t, static_cast<char>(c), optarg));
        case 'p':
            if (optind != argc) usage(t);
            exit(snmp_persist_mode(t));
        case 's':
            // -s takes the OID as its argument and exactly two words after it, its type and value;
            // any set is answered not-writable.
            if (argc - optind != 2) usage(t);
            printf("not-writable\n");
            exit(0);
        default:
            usage(t);
        }
    }

    int rest = argc - optind;
    // The route announcer runs as the BGP speaker's own user: it only reads
    // files that every user may read and changes nothing.
    bool announce = rest >= 1 && !strcmp(argv[optind], "announce");
    // Checked before the operand count, so a non-root user who gives no mode gets the permission
    // error rather than usage.
    if (!announce && geteuid() != 0) {
        fprintf(stderr, "Torvane: root permissions required, exiting.\n");
        process_exit(t, 77);
    }
    if (rest < 1 || rest > 2) usage(t);
    // A second operand replaces any -i: trv -i 2 stop 5 stops instance 5.
    if (rest == 2 && !parse_instance(argv[optind + 1], t.set.instance)) invalid_instance();
    if (announce) return mode_announce(t);

    const char *mode = argv[optind];
    if (!strcmp(mode, "control") || !strcmp(mode, "ctl")) ctl_client(t, "trv%s.in", "trv%s.out");
    if (!strcmp(mode, "auxctl")) ctl_client(t, "trvaux%s.in", "trvaux%s.out");
    if (!strcmp(mode, "stop")) return mode_stop(t);
    if (!strcmp(mode, "status")) return mode_status(t);
    if (!strcmp(mode, "restart")) mode_restart(t);
    if (!strcmp(mode, "purge")) return mode_purge(t);
    if (!strcmp(mode, "start")) mode_start(t);
    usage(t);
}

} // namespace trv
