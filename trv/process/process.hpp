// Entry, run modes, instance files, the main loop and the control channel.
#pragma once

#include <string>

namespace trv {

struct Trv;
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
void daemonize(Trv &t);

int mode_stop(Trv &t);
int mode_status(Trv &t);
int mode_purge(Trv &t);
void mode_start(Trv &t);   // never returns
void mode_restart(Trv &t); // never returns
void list_instances(Trv &t);

void cmd_register_all(Trv &t);

// Daemon side of the control channel.
void ctl_open(Trv &t, const char *in_name, const char *out_name);
void ctl_input(Trv &t, INTERFACE &slot, const char *text, int length);
void cmd_clisync(Trv &t, int argc, char **argv, Out &out);

// Client side: the whole `trv control` session; ends the process.
[[noreturn]] void ctl_client(Trv &t, const char *in_name, const char *out_name);

// The main loop: waits on every slot, runs the tick once per second and hands
// each read to the control channel or the frame dispatcher. Never returns.
[[noreturn]] void main_loop(Trv &t);
// Reads one slot and hands what it read to the control channel or the data path.
void serve_slot(Trv &t, int index);

} // namespace trv
