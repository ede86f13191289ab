/*
 * Hands the SNMP front-end what the run modes know: the host name and remark to publish, and
 * whether the instance runs.
 */
#include "trv/process/process.hpp"
#include "trv/process/trv.hpp"
#include "trv/snmp/snmp.hpp"

#include <cstdio>

namespace trv {

void snmp_refresh(Trv &t) {
    snmp_publish(t, t.snmp, t.interp.hostname_set ? t.interp.hostname : "",
                 t.interp.remark_set ? t.interp.remark : "");
}

int snmp_request(Trv &t, char letter, const char *oid_text) {
    SNMPOID oid;
    // An unreadable OID or a stopped instance prints nothing and exits 0.
    if (!snmp_parse_oid(oid_text, oid) || !instance_running(t)) return 0;
    return snmp_frontend(t, letter, oid, stdout);
}

namespace {
bool running(void *arg) {
    return instance_running(*static_cast<Trv *>(arg));
}
} // namespace

int snmp_persist_mode(Trv &t) {
    snmp_persist(t, stdin, stdout, running, &t);
    return 0;
}

} // namespace trv
