#include "trv/process/trv.hpp"

#include "trv/health/plugin.hpp"
#include "trv/health/probes.hpp"
#include "trv/vrrp/vrrp.hpp"

namespace trv {

namespace {

int plugin_pick(EngineState &t, int server, const unsigned char *frame, size_t length) {
    return plugin_ask(t, server, frame, length);
}

} // namespace

Trv::Trv(Platform *platform) : CommandState(platform) {
    hooks.probe_answer = health_answer;
    hooks.plugin_pick = plugin_pick;
    hooks.session_sync = vrrp_session_sync;
}

Trv::~Trv() {
    workers_stop(*this);
}

} // namespace trv
