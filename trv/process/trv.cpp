#include "trv/process/trv.hpp"

#include "trv/engine/dump.hpp"
#include "trv/health/plugin.hpp"
#include "trv/health/probes.hpp"
#include "trv/health/scripts.hpp"
#include "trv/process/process.hpp"
#include "trv/vrrp/vrrp.hpp"

namespace trv {

namespace {

int plugin_pick(EngineState &t, int server, const unsigned char *frame, size_t length) {
    return plugin_ask(t, server, frame, length);
}

// The exit routine knows only the core record; the daemon's is this one.
void release(CoreState &t) {
    vrrp_release(static_cast<Trv &>(t));
}

void flush_dumps(CoreState &t) {
    dump_close_all(static_cast<Trv &>(t));
}

} // namespace

Trv::Trv(Platform *platform) : CommandState(platform) {
    hooks.probe_answer = health_answer;
    hooks.plugin_pick = plugin_pick;
    hooks.session_sync = vrrp_session_sync;
    hooks.nat_sync = vrrp_nat_sync;
    hooks.vrrp_receive = vrrp_receive;
    hooks.run_detached = script_run_detached;
    release_hook = release;
    serve_frames = serve_waiting_frames;
    flush_hook = flush_dumps;
}

Trv::~Trv() {
    dump_close_all(*this); // its handles are freed, its files written out
    workers_stop(*this);
}

} // namespace trv
