#include "trv/config/records.hpp"
#include "trv/engine/engine_state.hpp"
#include "trv/snmp/snmp.hpp"
#include "trv/snmp/snmp_types.hpp"

#include <cstdio>
#include <cstring>

namespace trv {

namespace {

template <size_t N, size_t M>
void copy_text(char (&to)[N], const char (&from)[M]) {
    snprintf(to, N, "%s", from);
}

void publish_network(SNMPNET &to, const NETWORK &n) {
    to.registered = n.registered;
    if (!n.registered) return;
    to.enabled = n.enabled;
    copy_text(to.name, n.name);
    to.addr = n.addr;
    to.mask = n.mask;
    to.real = n.real;
    to.virt = n.virt;
    memcpy(to.interfaces, n.interfaces, sizeof to.interfaces);
}

void publish_server(SNMPSERVER &to, const SERVER &s) {
    to.registered = s.registered;
    if (!s.registered) return;
    to.enabled = s.enabled;
    copy_text(to.name, s.name);
    to.ipaddr = s.ipaddr;
    to.port = s.port;
    to.port2 = s.port2;
    to.protocol = s.protocol;
    to.method = s.method;
    to.portrel = s.portrel;
    to.failover = s.failover;
    to.stimeout = s.stimeout;
    to.ntargets = s.ntargets;
    memcpy(to.targets, s.targets, sizeof to.targets);
    to.nbackups = s.nbackups;
    memcpy(to.backups, s.backups, sizeof to.backups);
}

// The main thread is the only writer of these fields, so it reads them
// without the target's lock.
void publish_target(SNMPTARGET &to, const TARGET &g, const TARGETRUN &r) {
    to.registered = g.registered;
    if (!g.registered) return;
    to.enabled = g.enabled;
    to.status = r.status;
    copy_text(to.name, g.name);
    to.ipaddr = g.ipaddr;
    to.port = g.port;
    to.protocol = g.protocol;
    to.dsr = g.dsr;
    to.softdisabled = g.softdisabled;
    to.trackval = g.trackval;
    to.agent_port = g.agent_port;
    to.agent_interval = g.agent_interval;
    to.agent_timeout = g.agent_timeout;
    to.agent_value = r.agent_value;
    to.offset = g.offset;
    to.scale = g.scale;
    to.ping_interval = g.ping_interval;
    to.ping_timeout = g.ping_timeout;
    to.tcpopen_port = g.tcpopen_port;
    to.tcpopen_interval = g.tcpopen_interval;
    to.tcpopen_timeout = g.tcpopen_timeout;
    copy_text(to.script, g.script);
    to.script_interval = g.script_interval;
    to.script_timeout = g.script_timeout;
    copy_text(to.alert, g.alert);
    copy_text(to.upalert, g.upalert);
    to.weight = g.weight;
    to.maxsessions = g.maxsessions;
    to.maxagent = g.maxagent;
}

} // namespace

void snmp_publish(EngineState &t, SNMPSTATE &s, const char *hostname, const char *remark) {
    SNMPVIEW &v = s.view.draft();
    snprintf(v.hostname, sizeof v.hostname, "%s", hostname ? hostname : "");
    snprintf(v.remark, sizeof v.remark, "%s", remark ? remark : "");
    v.l2switch = t.l2switch;
    v.gateway = t.cfg.gateway;
    v.gateway_status = t.gateway_status;
    v.vrrp = t.vrrp;
    v.vrrp_configured = vrrp_configured(t) ? 1 : 0;
    v.slots = t.ifs.count < SNMP_SLOTS ? t.ifs.count : SNMP_SLOTS;
    for (int i = 0; i < SNMP_SLOTS && i < MAX_SLOTS; ++i) {
        const INTERFACE &f = t.ifs.slots[i];
        SNMPIF &to = v.ifs[i];
        copy_text(to.name, f.name);
        copy_text(to.dump_directory, f.dump_directory);
        to.bytes_dumped = f.bytes_dumped;
        to.packets_sent = f.packets_sent;
        to.bytes_sent = f.bytes_sent;
        to.packets_received = f.packets_received;
        to.bytes_received = f.bytes_received;
    }
    for (int n = 1; n <= MAX_NETWORKS; ++n) publish_network(v.networks[n], t.cfg.networks[n]);
    for (int n = 1; n <= MAX_SERVERS; ++n) publish_server(v.servers[n], t.cfg.servers[n]);
    for (int n = 1; n <= MAX_TARGETS; ++n)
        publish_target(v.targets[n], t.cfg.targets[n], t.trun[n]);
    s.view.publish();
}

} // namespace trv
