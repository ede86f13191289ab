// Entry, run modes, instance files, the main loop and the control channel.
#pragma once

#include "trv/common/served_file.hpp"

#include <cstdio>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace trv {

struct Trv;
struct CommandState;
class Out;
struct INTERFACE;

// The program: options, then the run mode.
int trv_main(Trv &t, int argc, char **argv);

// Release numbers and creation date read from the build's revision keywords.
bool initialize_release_variables(Trv &t, const char *revision, const char *date);
void print_usage(const Trv &t);

bool instance_running(Trv &t, int instance);
bool instance_running(Trv &t);
void instance_files_create(Trv &t);
// Detaches into the background. The process that started stays until the
// daemon writes the count of its configuration errors into the returned
// descriptor (-1: none could be made), and prints it; see load_report_print.
int daemonize(Trv &t);
// "configuration loaded with N errors" on standard error, when N > 0.
void load_report_print(int errors);

int mode_stop(Trv &t);
int mode_status(Trv &t);
int mode_purge(Trv &t);
void mode_start(Trv &t); // never returns
// `trv -C <file>`: the file read into a fresh, offline daemon state; every
// error printed with its line. 0 without errors, 65 with, 66 unreadable.
int mode_check(Trv &t, const char *file);
void mode_restart(Trv &t); // never returns
void list_instances(Trv &t);

void cmd_register_all(Trv &t);

// `trv announce`: the child process of a BGP speaker's process API, which
// announces a route to each virtual address the daemon can serve now and
// withdraws it when that ends, or when the daemon stops or dies. It only
// reads the daemon's published record and lock file, with the rights of
// any user. Ends when its standard input ends.
int mode_announce(Trv &t);

// What the announcer told the speaker, and the lines that bring it up to a
// new state: `live` (the daemon runs and the snapshot is its record) with
// the snapshot's served addresses, or nothing served at all. The first
// snapshot that knows addresses (a dead daemon's record too) also
// withdraws every one of them that is not served, for a speaker that kept
// the routes of an announcer before this one.
class ANNOUNCER {
  public:
    void step(bool live, const SERVEDSNAPSHOT &now, std::string &lines);

  private:
    std::vector<uint32_t> announced_; // ascending
    bool started_ = false;
};

// The daemon's record as the announcer sees it: mapped read-only, mapped
// anew when a new daemon made a new file, and live only while the process
// it names holds the instance's lock. Why it is not live goes to standard
// error once per change of reason (the speaker passes it to its log).
class SERVEDSOURCE {
  public:
    SERVEDSOURCE(std::string lock, std::string record);
    ~SERVEDSOURCE();
    SERVEDSOURCE(const SERVEDSOURCE &) = delete;
    SERVEDSOURCE &operator=(const SERVEDSOURCE &) = delete;
    // True when the record is live. `s` holds what the record says, live or
    // not (no entries when there is none).
    bool read(SERVEDSNAPSHOT &s);
    bool report = true; // the reasons on standard error; tests turn it off

  private:
    // Copies the record into `s`; why not, or nullptr.
    const char *load(SERVEDSNAPSHOT &s);
    bool map();
    void unmap();
    bool note(const std::string &file, const char *why);

    std::string lock_, path_;
    const SERVEDRECORD *map_ = nullptr;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::string said_;
};

// The announcer's loop: takes a state from `source` (true: live, with the
// snapshot filled) a few times a second, writes and flushes the lines for
// each change to `out`, and reads and drops what comes on `in` (the
// speaker's acknowledgements) until it ends: then 0. 74 when `out` fails.
int announce_loop(int in, FILE *out, const std::function<bool(SERVEDSNAPSHOT &)> &source,
                  int interval_ms);

// Publishes for the SNMP thread what the main thread changed: after the
// configuration load, each command read and each tick.
void snmp_refresh(Trv &t);
// Publishes for the metrics thread: at each tick while the endpoint is on,
// and after a command that moved it.
void metrics_refresh(Trv &t, bool tick);
// `-g` and `-n`: one request of the SNMP daemon's pass program; the exit code.
int snmp_request(Trv &t, char letter, const char *oid);
// `-p`: the SNMP daemon's persistent pass program, until its input ends.
int snmp_persist_mode(Trv &t);

// Daemon side of the control channel.
void ctl_open(Trv &t, const char *in_name, const char *out_name);
void ctl_input(Trv &t, INTERFACE &slot, const char *text, int length);
// Whether the main loop reads the channel: not while its client is far
// behind with the answers.
bool ctl_reading(const INTERFACE &slot);
void cmd_clisync(CommandState &t, int argc, char **argv, Out &out);

// Client side: the whole `trv control` session; ends the process.
[[noreturn]] void ctl_client(Trv &t, const char *in_name, const char *out_name);

// The stop signals: SIGHUP (`trv stop`, `trv restart`, the service unit) and
// SIGTERM. The handler only notes the signal and wakes the main loop through
// a pipe; the loop then ends the daemon exactly as the `stop` command does.
// Installed once the daemon has detached, before its pid file is written.
void stop_signals_install();
// Readable once a stop signal came; -1 before the install.
int stop_signal_fd();
// The stop signal noted and not yet handled; 0 for none.
int stop_signal_noted();
// Ends the daemon through process_exit when a stop signal was noted.
void stop_if_signalled(Trv &t);

// The main loop: waits on every slot, runs the tick once per second and hands
// each read to the control channel or the frame dispatcher. Never returns.
[[noreturn]] void main_loop(Trv &t);

// Frames one network slot may hand over before the others have their turn:
// enough to make a system call per batch cheap, few enough that a flood on
// one interface delays the other slots and the tick by well under a
// millisecond.
constexpr int LOOP_BATCH = 64;

// The descriptors the loop waits on, one per slot in use.
struct LOOPSLOTS {
    std::vector<pollfd> fds;  // the slots' descriptors, then the stop signals' pipe
    std::vector<int> slot_of; // the slot of each slot descriptor
    // 1: the descriptor is a slot's socket for aggregated frames; ANSWERS:
    // a control channel's output pipe, watched while answers wait for room.
    std::vector<char> long_of;
    static constexpr char ANSWERS = 2;
    // The entries up to here; the running children's follow, listed anew
    // for every pass, since they come and go with the seconds.
    size_t base = 0;
    bool busy = false; // the last pass moved frames
    // The sockets for aggregated frames again, for the spin to look at: no
    // ring says when one holds a frame.
    std::vector<pollfd> long_fds;
};
// Clears the interfaces-changed flag and lists the slots in use.
void loop_slots(Trv &t, LOOPSLOTS &ls);
// One pass: hands queued sends over, waits up to `wait_ms` (not at all while
// a ring holds frames), runs the tick when a new second began and otherwise
// serves each ready slot once: a batch of frames, or one command read.
void main_pass(Trv &t, LOOPSLOTS &ls, int wait_ms);
// For a command that writes a large table in pieces: serves what waits on
// the network slots (a batch each, sends handed over) and the tick when a
// second began, without waiting, and hands the control pipes what they
// take; the command slots' input waits for the command.
void serve_waiting_frames(CommandState &t);
// Reads one slot and hands what it read to the control channel or the data path.
void serve_slot(Trv &t, int index);
// Runs as many workers as the parameter asks and brings their copies up to
// date; after every command.
void workers_follow(Trv &t);

} // namespace trv
