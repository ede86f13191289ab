#include "trv/process/trv.hpp"

#include "trv/engine/dump.hpp"
#include "trv/engine/interfaces.hpp"
#include "trv/health/plugin.hpp"
#include "trv/health/probes.hpp"
#include "trv/health/scripts.hpp"
#include "trv/process/process.hpp"
#include "trv/vrrp/vrrp.hpp"

namespace trv {

namespace {

// The hooks are set on the daemon's record only, which holds health's.
bool probe_answer(EngineState &t, const FrameView &v, int in) {
    return health_answer(static_cast<HealthState &>(t), v, in);
}

int plugin_pick(EngineState &t, int server, const unsigned char *frame, size_t length) {
    return plugin_ask(static_cast<HealthState &>(t), server, frame, length);
}

// The exit routine knows only the core record; the daemon's is this one.
void release(CoreState &t) {
    vrrp_release(static_cast<Trv &>(t));
}

// What the network must see and the disk must hold before the process ends:
// the frames still in the transmit rings (a resigning master's last
// advertisement among them), the dumps' last files, and the interfaces'
// offloads as they were before the daemon took them.
void let_go(CoreState &t) {
    Trv &d = static_cast<Trv &>(t);
    if_release_all(d);
    dump_close_all(d);
}

} // namespace

Trv::Trv(Platform *platform) : CommandState(platform) {
    hooks.probe_answer = probe_answer;
    hooks.plugin_pick = plugin_pick;
    hooks.session_sync = vrrp_session_sync;
    hooks.nat_sync = vrrp_nat_sync;
    hooks.vrrp_receive = vrrp_receive;
    hooks.run_detached = script_run_detached;
    hooks.arp_changed = health_arp_changed;
    release_hook = release;
    serve_frames = serve_waiting_frames;
    flush_hook = let_go;
}

Trv::~Trv() {
    dump_close_all(*this); // its handles are freed, its files written out
    workers_stop(*this);
}

} // namespace trv
