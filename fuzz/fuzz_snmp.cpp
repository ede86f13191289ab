// Arbitrary bytes as an SNMP request read from the pipe, and as the OID a
// front-end is given, against a daemon with a network, a server and targets.
#include "fixture.hpp"
#include "trv/process/process.hpp"
#include "trv/snmp/snmp.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

struct World {
    World() {
        for (trv::TARGETHEALTH &c : d.t().checks) c.started = true;
        d.fake_interface("eth1");
        d.fake_interface("eth2");
        const char *lines[] = {
            "network 3 addr 198.51.100.0",
            "network 3 mask 255.255.255.0",
            "network 3 interface eth1,eth2",
            "register network 3",
            "target 1 ipaddr 198.51.100.21",
            "target 7 ipaddr 198.51.100.22",
            "register targets 1,7",
            "enable target 1",
            "server 2 ipaddr 198.51.100.10",
            "server 2 targets 1,7,1",
            "server 2 backup 7",
            "register server 2",
        };
        for (const char *l : lines) d.run(l);
        trv::snmp_refresh(d.t());
    }
    trv::test::Daemon d;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static World w;
    char answer[trv::SNMP_READ_MAX];
    // The thread reads at most this much and refuses more than 512 bytes.
    if (size > trv::SNMP_READ_MAX) size = trv::SNMP_READ_MAX;
    trv::snmp_answer(w.d.t(), w.d.t().snmp, reinterpret_cast<const char *>(data), size, answer);
    std::string text(reinterpret_cast<const char *>(data), size);
    trv::SNMPOID oid;
    if (trv::snmp_parse_oid(text.c_str(), oid)) {
        trv::snmp_get(w.d.t(), w.d.t().snmp, oid, answer);
        trv::snmp_getnext(w.d.t(), w.d.t().snmp, oid, answer);
    }
    return 0;
}
