/*
 * Turns the main thread's engine state into the SNMP thread's snapshot. It fills the draft of the
 * published SNMP view with text, state, interface counters and whole configuration records, then
 * publishes it in one step.
 */
#include "trv/config/records.hpp"
#include "trv/engine/engine_state.hpp"
#include "trv/engine/workers.hpp"
#include "trv/snmp/snmp.hpp"
#include "trv/snmp/snmp_types.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace trv {

namespace {

template <size_t N, size_t M>
void copy_text(char (&to)[N], const char (&from)[M]) {
    // The "%s" format keeps a '%' in the source from acting as a directive. snprintf cuts the text
    // to N-1 bytes and always ends it with a NUL.
    snprintf(to, N, "%s", from);
}

} // namespace

void snmp_publish(EngineState &t, SNMPSTATE &s, const char *hostname, const char *remark) {
    SNMPVIEW &v = s.view.draft();
    // A null hostname or remark publishes as an empty string.
    snprintf(v.hostname, sizeof v.hostname, "%s", hostname ? hostname : "");
    snprintf(v.remark, sizeof v.remark, "%s", remark ? remark : "");
    v.l2switch = t.l2switch;
    v.gateway = t.cfg.gateway;
    v.gateway_status = t.gateway_status;
    v.vrrp = t.vrrp;
    v.vrrp_configured = vrrp_configured(t) ? 1 : 0;
    // The count in use is capped at the view's size: 40 engine slots publish as 30.
    v.slots = t.ifs.count < SNMP_SLOTS ? t.ifs.count : SNMP_SLOTS;
    // Every slot is refreshed up to both limits, not only those in use, so no entry keeps stale
    // text or counters.
    for (int i = 0; i < SNMP_SLOTS && i < MAX_SLOTS; ++i) {
        const INTERFACE &f = t.ifs.slots[i];
        SNMPIF &to = v.ifs[i];
        copy_text(to.name, f.name);
        copy_text(to.dump_directory, f.dump_directory);
        to.bytes_dumped = f.bytes_dumped;
        IFSUMS sum = if_sums(t, i);
        to.packets_sent = sum.frames_out;
        to.bytes_sent = sum.bytes_out;
        to.packets_received = sum.frames_in;
        to.bytes_received = sum.bytes_in;
    }
    // The records are plain values: copied whole, nothing left out.
    std::copy(std::begin(t.cfg.networks), std::end(t.cfg.networks), std::begin(v.networks));
    std::copy(std::begin(t.cfg.servers), std::end(t.cfg.servers), std::begin(v.servers));
    std::copy(std::begin(t.cfg.targets), std::end(t.cfg.targets), std::begin(v.targets));
    // Targets are numbered from 1, so index 0 of the status arrays is not written here.
    for (int n = 1; n <= MAX_TARGETS; ++n) {
        v.target_status[n] = t.trun[n].status;
        v.target_agent[n] = t.trun[n].agent_value;
    }
    // Publishing comes last, after every field of the draft is written.
    s.view.publish();
}

} // namespace trv
