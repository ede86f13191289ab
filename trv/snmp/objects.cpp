/*
 * Serves the subtree's objects from a published view: scalars of the view, and five tables whose
 * rows are records of the view or of the parameters. Each object is a COLUMN entry whose accessor
 * writes a VALUE. A TABLE ties a group number to its row test, its record lookup and its columns.
 * A request parsed by snmp_answer goes to snmp_get or snmp_getnext; both read one view from
 * s.view, getnext first finds the following object with snmp_next_object, and answer_of formats
 * the result as three lines. The walk goes through the scalars by number, then the tables by
 * group, each column by column with rows ascending.
 */
#include "trv/common/clock.hpp"
#include "trv/engine/engine_state.hpp"
#include "trv/engine/targets.hpp"
#include "trv/engine/workers.hpp"
#include "trv/snmp/snmp.hpp"
#include "trv/snmp/snmp_types.hpp"

#include <arpa/inet.h>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <span>

namespace trv {

namespace {

// A value as the answer prints it: its type and its text.
struct VALUE {
    // Set by fill from the column's syntax before the accessor runs; answer_of takes strlen of it,
    // so it always points into SYNTAX_NAMES once object_value returns true.
    const char *type = nullptr;
    // Zero-filled, so an accessor that writes nothing leaves an empty string: an empty list, or a
    // network with no interface slot set.
    char text[SNMP_READ_MAX] = {};
};

// The types an answer names, in the order of their names below.
enum class Syntax { INTEGER, GAUGE, COUNTER, TIMETICKS, STRING, IPADDRESS };
// Indexed by the Syntax value cast to int, so its order must match the enum: Syntax::TIMETICKS is
// 3 and names "timeticks".
constexpr const char *SYNTAX_NAMES[] = {"integer",   "gauge",  "counter",
                                        "timeticks", "string", "ipaddress"};

// What an accessor reads: the daemon (for what other threads count under a
// lock, and the parameters), the published view, and the row's record and
// number. The caller holds the view's lock.
template <class R>
struct CELL {
    // Non-const because accessors such as the server sums pass it on to functions that take the
    // daemon record by non-const reference.
    EngineState &t;
    const SNMPVIEW &w;
    const R &rec;
    // The row number as asked; 0 for a scalar.
    int row;
};

// One object of a row (or, for the scalars, one object of the view): its
// number under the table entry (the group for a scalar), its name in the
// MIB, its type and how its text is made.
template <class R>
struct COLUMN {
    // Compared with the request's group for a scalar, or with its column for a table;
    // snmp_next_object relies on the ascending order to find the next one.
    int number;
    const char *name;
    Syntax syntax;
    void (*value)(const CELL<R> &, VALUE &);
};

// A table of the subtree: its group, the highest row number it can have,
// which rows exist, the record of a row, and its columns in ascending order.
template <class R>
struct TABLE {
    int group;
    const char *name;
    // row_after tries rows from 1 up to and including this number.
    int last_row;
    // Every lookup calls this before record. It also bounds the row, so record can index the
    // view's arrays without a check of its own.
    bool (*exists)(const SNMPVIEW &, int row);
    // Takes the daemon record too, because parameter rows come from t.params and not from the
    // view.
    const R &(*record)(const EngineState &, const SNMPVIEW &, int row);
    std::span<const COLUMN<R>> columns;
};

// Every number goes out as its low 32 bits, unsigned: a negative integer as
// its two's complement, a 64-bit counter wrapped as a Counter32.
void put_number(VALUE &v, uint32_t n) {
    snprintf(v.text, sizeof v.text, "%u", n);
}
void put_text(VALUE &v, const char *s) {
    snprintf(v.text, sizeof v.text, "%s", s);
}
void put_address(VALUE &v, const IP4ADDR &a) {
    snprintf(v.text, sizeof v.text, "%d.%d.%d.%d", a.b[0], a.b[1], a.b[2], a.b[3]);
}
void put_list(VALUE &v, const int32_t *list, int count) {
    // snprintf returns the length it wanted, so after a truncation used reaches the buffer size
    // and the loop stops. A list of 1, 2, 3 reads "1,2,3".
    size_t used = 0;
    for (int i = 0; i < count && used < sizeof v.text; ++i)
        used += static_cast<size_t>(
            snprintf(v.text + used, sizeof v.text - used, i ? ",%d" : "%d", list[i]));
}

// Declared but never defined: it appears only inside decltype, to deduce the class from a pointer
// to member. So RecordOf<&SERVER::name> is SERVER, and each accessor below takes the CELL of the
// right record.
template <class F, class R>
R record_of(F R::*);
template <auto M>
using RecordOf = decltype(record_of(M));

// Accessors of one field of the row's record.
template <auto M>
void number(const CELL<RecordOf<M>> &c, VALUE &v) {
    // Works for any integral or enum field; a 64-bit counter holding 2^32 + 5 reads 5.
    put_number(v, static_cast<uint32_t>(c.rec.*M));
}
template <auto M>
void flag(const CELL<RecordOf<M>> &c, VALUE &v) {
    put_number(v, c.rec.*M ? 1 : 0);
}
template <auto M>
void text(const CELL<RecordOf<M>> &c, VALUE &v) {
    put_text(v, c.rec.*M);
}
template <auto M>
void address(const CELL<RecordOf<M>> &c, VALUE &v) {
    put_address(v, c.rec.*M);
}
template <auto M>
void port(const CELL<RecordOf<M>> &c, VALUE &v) {
    // The field is converted from network byte order before printing, so port 80 reads 80 whatever
    // the host's byte order.
    put_number(v, ntohs(c.rec.*M));
}
template <auto LIST, auto COUNT>
void list(const CELL<RecordOf<LIST>> &c, VALUE &v) {
    put_list(v, c.rec.*LIST, c.rec.*COUNT);
}
template <class R>
void row_number(const CELL<R> &c, VALUE &v) {
    // Index columns print the row number itself, not a field of the record.
    put_number(v, static_cast<uint32_t>(c.row));
}

// The scalars. The gateway's and VRRP's objects read 0 while they are not
// configured.
template <auto M>
void gateway(const CELL<SNMPVIEW> &c, VALUE &v) {
    // The field is read only while gateway.active is set, so a leftover value of an inactive
    // gateway never shows.
    put_number(v, c.w.gateway.active ? static_cast<uint32_t>(c.w.gateway.*M) : 0);
}
template <auto M>
void vrrp(const CELL<SNMPVIEW> &c, VALUE &v) {
    put_number(v, c.w.vrrp_configured ? static_cast<uint32_t>(c.w.vrrp.*M) : 0);
}

constexpr COLUMN<SNMPVIEW> SCALARS[] = {
    {1, "trvRelease", Syntax::STRING,
     [](const CELL<SNMPVIEW> &c, VALUE &v) {
         // The release comes from the daemon's settings, not from the view; major 2 and minor 7
         // read "2.7".
         snprintf(v.text, sizeof v.text, "%d.%d", c.t.set.release_major, c.t.set.release_minor);
     }},
    {5, "trvHostname", Syntax::STRING, text<&SNMPVIEW::hostname>},
    {6, "trvUptime", Syntax::TIMETICKS,
     [](const CELL<SNMPVIEW> &c, VALUE &v) { put_number(v, uptime_peek(c.t) * 100u); }},
    {7, "trvL2Switch", Syntax::INTEGER, flag<&SNMPVIEW::l2switch>},
    {8, "trvRemark", Syntax::STRING, text<&SNMPVIEW::remark>},
    {9, "trvSessions", Syntax::GAUGE,
     [](const CELL<SNMPVIEW> &c, VALUE &v) {
         // Taken from the daemon record when asked, not from the published view.
         put_number(v, static_cast<uint32_t>(sessions_sum(c.t)));
     }},
    {10, "trvGatewayAddress", Syntax::IPADDRESS,
     [](const CELL<SNMPVIEW> &c, VALUE &v) {
         // An inactive gateway reads as the zero address, 0.0.0.0.
         put_address(v, c.w.gateway.active ? c.w.gateway.ipaddr : IP4ADDR{});
     }},
    {11, "trvGatewayArpInterval", Syntax::INTEGER, gateway<&GATEWAY::arp_interval>},
    {12, "trvGatewayArpTimeout", Syntax::INTEGER, gateway<&GATEWAY::arp_timeout>},
    {13, "trvGatewayPingInterval", Syntax::INTEGER, gateway<&GATEWAY::ping_interval>},
    {14, "trvGatewayPingTimeout", Syntax::INTEGER, gateway<&GATEWAY::ping_timeout>},
    {15, "trvGatewayTrackval", Syntax::INTEGER, gateway<&GATEWAY::trackval>},
    {16, "trvGatewayState", Syntax::INTEGER,
     [](const CELL<SNMPVIEW> &c, VALUE &v) {
         // 0 when no gateway is active; otherwise 2 when gateway_status is set and 1 when it is
         // not.
         put_number(v, c.w.gateway.active ? (c.w.gateway_status ? 2 : 1) : 0);
     }},
    {17, "trvVrrpVrid", Syntax::INTEGER, vrrp<&VRRPSTATE::vrid>},
    {18, "trvVrrpPriority", Syntax::INTEGER, vrrp<&VRRPSTATE::priority>},
    {19, "trvVrrpNetwork", Syntax::INTEGER, vrrp<&VRRPSTATE::network>},
    {20, "trvVrrpTracking", Syntax::INTEGER,
     [](const CELL<SNMPVIEW> &c, VALUE &v) {
         // Same scheme as the gateway state: 0 without VRRP, 2 while tracking is set, 1 otherwise.
         put_number(v, c.w.vrrp_configured ? (c.w.vrrp.tracking ? 2 : 1) : 0);
     }},
    // INITIALIZE, MASTER, BACKUP are 0, 1, 2 in the record.
    {21, "trvVrrpState", Syntax::INTEGER,
     [](const CELL<SNMPVIEW> &c, VALUE &v) {
         // Shifted by one so that 0 can mean not configured: a BACKUP record value of 2 reads 3.
         put_number(v, c.w.vrrp_configured ? static_cast<uint32_t>(c.w.vrrp.state + 1) : 0);
     }},
    {22, "trvVrrpMasterScript", Syntax::STRING,
     [](const CELL<SNMPVIEW> &c, VALUE &v) { put_text(v, c.w.vrrp.mscript); }},
    {23, "trvVrrpBackupScript", Syntax::STRING,
     [](const CELL<SNMPVIEW> &c, VALUE &v) { put_text(v, c.w.vrrp.bscript); }},
    {24, "trvGatewayAlert", Syntax::STRING,
     [](const CELL<SNMPVIEW> &c, VALUE &v) { put_text(v, c.w.gateway.alert); }},
    {25, "trvGatewayUpAlert", Syntax::STRING,
     [](const CELL<SNMPVIEW> &c, VALUE &v) { put_text(v, c.w.gateway.upalert); }},
};

constexpr COLUMN<SNMPIF> INTERFACE_COLUMNS[] = {
    {1, "trvIfIndex", Syntax::INTEGER, row_number<SNMPIF>},
    {2, "trvIfName", Syntax::STRING, text<&SNMPIF::name>},
    {3, "trvIfDumpDirectory", Syntax::STRING, text<&SNMPIF::dump_directory>},
    {4, "trvIfBytesDumped", Syntax::COUNTER, number<&SNMPIF::bytes_dumped>},
    {5, "trvIfPacketsSent", Syntax::COUNTER, number<&SNMPIF::packets_sent>},
    {6, "trvIfBytesSent", Syntax::COUNTER, number<&SNMPIF::bytes_sent>},
    {7, "trvIfPacketsReceived", Syntax::COUNTER, number<&SNMPIF::packets_received>},
    {8, "trvIfBytesReceived", Syntax::COUNTER, number<&SNMPIF::bytes_received>},
};

constexpr COLUMN<NETWORK> NETWORK_COLUMNS[] = {
    {1, "trvNetIndex", Syntax::INTEGER, row_number<NETWORK>},
    {2, "trvNetEnabled", Syntax::INTEGER, flag<&NETWORK::enabled>},
    {3, "trvNetName", Syntax::STRING, text<&NETWORK::name>},
    {4, "trvNetAddress", Syntax::IPADDRESS, address<&NETWORK::addr>},
    {5, "trvNetMask", Syntax::IPADDRESS, address<&NETWORK::mask>},
    {6, "trvNetReal", Syntax::IPADDRESS, address<&NETWORK::real>},
    {7, "trvNetVirt", Syntax::IPADDRESS, address<&NETWORK::virt>},
    // The names of the network's interface slots, in slot order.
    {8, "trvNetInterfaces", Syntax::STRING,
     [](const CELL<NETWORK> &c, VALUE &v) {
         size_t used = 0;
         // The loop stops at the smaller of IF_SET_SIZE and SNMP_SLOTS, so c.w.ifs is never read
         // past its slots. The separator depends on used, so the first set slot gets no leading
         // comma; with slots 1 and 3 set, the two names come out joined by one comma.
         for (int slot = 0; slot < IF_SET_SIZE && slot < SNMP_SLOTS && used < sizeof v.text; ++slot)
             if (c.rec.interfaces[slot])
                 used += static_cast<size_t>(snprintf(v.text + used, sizeof v.text - used,
                                                      used ? ",%s" : "%s", c.w.ifs[slot].name));
     }},
};

// Sums over the targets a server names, each target once.
struct SERVERSUMS {
    // 64-bit so that the sum of several targets' counters does not wrap before server_sum cuts it
    // to 32 bits.
    uint64_t sessions = 0, prcvd = 0, brcvd = 0, psent = 0, bsent = 0;
};

SERVERSUMS server_sums(EngineState &t, const SERVER &s) {
    SERVERSUMS sum;
    // Indexed by target number, 1 to MAX_TARGETS. A target listed twice, or both as a target and a
    // backup, is summed only once.
    bool seen[MAX_TARGETS + 1] = {};
    auto add = [&](int n) {
        // Numbers outside 1 to MAX_TARGETS, such as an unused 0, are skipped rather than summed.
        if (n < 1 || n > MAX_TARGETS || seen[n]) return;
        seen[n] = true;
        TARGETSUMS g = target_sums(t, n);
        sum.sessions += g.sessions;
        sum.prcvd += g.prcvd;
        sum.brcvd += g.brcvd;
        sum.psent += g.psent;
        sum.bsent += g.bsent;
    };
    // The stored counts are capped at the arrays' size, so a count above MAX_SERVER_TARGETS reads
    // no further than the array.
    for (int i = 0; i < s.ntargets && i < MAX_SERVER_TARGETS; ++i) add(s.targets[i]);
    for (int i = 0; i < s.nbackups && i < MAX_SERVER_TARGETS; ++i) add(s.backups[i]);
    return sum;
}

template <auto M>
void server_sum(const CELL<SERVER> &c, VALUE &v) {
    // Each server column calls server_sums again, so reading all five sum columns of one server
    // sums its targets five times.
    put_number(v, static_cast<uint32_t>(server_sums(c.t, c.rec).*M));
}

constexpr COLUMN<SERVER> SERVER_COLUMNS[] = {
    {1, "trvServerIndex", Syntax::INTEGER, row_number<SERVER>},
    {2, "trvServerEnabled", Syntax::INTEGER, flag<&SERVER::enabled>},
    {3, "trvServerName", Syntax::STRING, text<&SERVER::name>},
    {4, "trvServerAddress", Syntax::IPADDRESS, address<&SERVER::ipaddr>},
    {5, "trvServerPort", Syntax::INTEGER, port<&SERVER::port>},
    {6, "trvServerPort2", Syntax::INTEGER, port<&SERVER::port2>},
    {7, "trvServerProtocol", Syntax::INTEGER, number<&SERVER::protocol>},
    {8, "trvServerMethod", Syntax::INTEGER, number<&SERVER::method>},
    {9, "trvServerPortRel", Syntax::INTEGER, flag<&SERVER::portrel>},
    {10, "trvServerFailover", Syntax::INTEGER, flag<&SERVER::failover>},
    {11, "trvServerTargets", Syntax::STRING, list<&SERVER::targets, &SERVER::ntargets>},
    {12, "trvServerBackups", Syntax::STRING, list<&SERVER::backups, &SERVER::nbackups>},
    {13, "trvServerSessions", Syntax::GAUGE, server_sum<&SERVERSUMS::sessions>},
    {14, "trvServerPacketsReceived", Syntax::INTEGER, server_sum<&SERVERSUMS::prcvd>},
    {15, "trvServerBytesReceived", Syntax::INTEGER, server_sum<&SERVERSUMS::brcvd>},
    {16, "trvServerPacketsSent", Syntax::INTEGER, server_sum<&SERVERSUMS::psent>},
    {17, "trvServerBytesSent", Syntax::INTEGER, server_sum<&SERVERSUMS::bsent>},
    {18, "trvServerSessionTimeout", Syntax::INTEGER, number<&SERVER::stimeout>},
};

// Counted by the data path, read live (the other workers' as last folded).
template <auto M>
void target_count(const CELL<TARGET> &c, VALUE &v) {
    // In the target table the row number is the target number passed to target_sums.
    put_number(v, static_cast<uint32_t>(target_sums(c.t, c.row).*M));
}
template <auto M>
void target_rate(const CELL<TARGET> &c, VALUE &v) {
    put_number(v, bw_rates(c.t, c.row).*M);
}

constexpr COLUMN<TARGET> TARGET_COLUMNS[] = {
    {1, "trvTargetIndex", Syntax::INTEGER, row_number<TARGET>},
    {2, "trvTargetState", Syntax::INTEGER,
     [](const CELL<TARGET> &c, VALUE &v) {
         // 0 for a disabled target; otherwise 2 when the view's target_status for the row is set,
         // and 1 when it is not.
         put_number(v, c.rec.enabled ? (c.w.target_status[c.row] ? 2 : 1) : 0);
     }},
    {3, "trvTargetName", Syntax::STRING, text<&TARGET::name>},
    {4, "trvTargetAddress", Syntax::IPADDRESS, address<&TARGET::ipaddr>},
    {5, "trvTargetPort", Syntax::INTEGER, port<&TARGET::port>},
    {6, "trvTargetProtocol", Syntax::INTEGER, number<&TARGET::protocol>},
    {7, "trvTargetDsr", Syntax::INTEGER, flag<&TARGET::dsr>},
    {8, "trvTargetSoftDisabled", Syntax::INTEGER, flag<&TARGET::softdisabled>},
    {9, "trvTargetTrackval", Syntax::INTEGER, number<&TARGET::trackval>},
    {10, "trvTargetAgentPort", Syntax::INTEGER, number<&TARGET::agent_port>},
    {11, "trvTargetAgentInterval", Syntax::INTEGER, number<&TARGET::agent_interval>},
    {12, "trvTargetAgentTimeout", Syntax::INTEGER, number<&TARGET::agent_timeout>},
    {13, "trvTargetOffset", Syntax::INTEGER, number<&TARGET::offset>},
    {14, "trvTargetScale", Syntax::STRING,
     [](const CELL<TARGET> &c, VALUE &v) { snprintf(v.text, sizeof v.text, "%lg", c.rec.scale); }},
    {15, "trvTargetPingInterval", Syntax::INTEGER, number<&TARGET::ping_interval>},
    {16, "trvTargetPingTimeout", Syntax::INTEGER, number<&TARGET::ping_timeout>},
    {17, "trvTargetTcpOpenPort", Syntax::INTEGER, number<&TARGET::tcpopen_port>},
    {18, "trvTargetTcpOpenInterval", Syntax::INTEGER, number<&TARGET::tcpopen_interval>},
    {19, "trvTargetTcpOpenTimeout", Syntax::INTEGER, number<&TARGET::tcpopen_timeout>},
    {20, "trvTargetScript", Syntax::STRING, text<&TARGET::script>},
    {21, "trvTargetScriptInterval", Syntax::INTEGER, number<&TARGET::script_interval>},
    {22, "trvTargetScriptTimeout", Syntax::INTEGER, number<&TARGET::script_timeout>},
    {23, "trvTargetAlert", Syntax::STRING, text<&TARGET::alert>},
    {24, "trvTargetUpAlert", Syntax::STRING, text<&TARGET::upalert>},
    {25, "trvTargetSessions", Syntax::GAUGE, target_count<&TARGETSUMS::sessions>},
    {26, "trvTargetPacketsSent", Syntax::COUNTER, target_count<&TARGETSUMS::psent>},
    {27, "trvTargetBytesSent", Syntax::COUNTER, target_count<&TARGETSUMS::bsent>},
    {28, "trvTargetPacketsReceived", Syntax::COUNTER, target_count<&TARGETSUMS::prcvd>},
    {29, "trvTargetBytesReceived", Syntax::COUNTER, target_count<&TARGETSUMS::brcvd>},
    {30, "trvTargetAgentValue", Syntax::GAUGE,
     [](const CELL<TARGET> &c, VALUE &v) {
         // The agent value comes from the view's per-target array at the row number, not from the
         // target record.
         put_number(v, static_cast<uint32_t>(c.w.target_agent[c.row]));
     }},
    {31, "trvTargetBandwidth", Syntax::GAUGE, target_rate<&BWRATES::total>},
    {32, "trvTargetBandwidthIn", Syntax::GAUGE, target_rate<&BWRATES::in>},
    {33, "trvTargetBandwidthOut", Syntax::GAUGE, target_rate<&BWRATES::out>},
    {34, "trvTargetWeight", Syntax::GAUGE, number<&TARGET::weight>},
    {35, "trvTargetMaxSessions", Syntax::GAUGE, number<&TARGET::maxsessions>},
    {36, "trvTargetMaxAgent", Syntax::GAUGE, number<&TARGET::maxagent>},
    {37, "trvTargetIpip", Syntax::INTEGER, flag<&TARGET::ipip>},
};

constexpr COLUMN<PARAMETER> PARAMETER_COLUMNS[] = {
    {1, "trvParamName", Syntax::STRING, text<&PARAMETER::name>},
    {2, "trvParamMinimum", Syntax::INTEGER, number<&PARAMETER::min>},
    {3, "trvParamMaximum", Syntax::INTEGER, number<&PARAMETER::max>},
    {4, "trvParamDefault", Syntax::INTEGER, number<&PARAMETER::def>},
    {5, "trvParamValue", Syntax::INTEGER,
     [](const CELL<PARAMETER> &c, VALUE &v) {
         // Parameter row r is ParamId r - 1, the same shift PARAMETERS uses for its record; the
         // value is read live from t.params.
         put_number(v, static_cast<uint32_t>(c.t.params.get(static_cast<ParamId>(c.row - 1))));
     }},
};

// Slot 0 is never a row: the test starts at 1 and stays below both w.slots and SNMP_SLOTS.
constexpr TABLE<SNMPIF> INTERFACES = {
    40,
    "trvInterfaces",
    SNMP_SLOTS - 1,
    [](const SNMPVIEW &w, int r) { return r >= 1 && r < w.slots && r < SNMP_SLOTS; },
    [](const EngineState &, const SNMPVIEW &w, int r) -> const SNMPIF & { return w.ifs[r]; },
    INTERFACE_COLUMNS,
};
constexpr TABLE<NETWORK> NETWORKS = {
    50,
    "trvNetworks",
    MAX_NETWORKS,
    [](const SNMPVIEW &w, int r) {
        // Only registered networks are rows, so row numbers can have gaps, and row_after steps
        // over them.
        return r >= 1 && r <= MAX_NETWORKS && w.networks[r].registered;
    },
    [](const EngineState &, const SNMPVIEW &w, int r) -> const NETWORK & { return w.networks[r]; },
    NETWORK_COLUMNS,
};
constexpr TABLE<SERVER> SERVERS = {
    60,
    "trvServers",
    MAX_SERVERS,
    [](const SNMPVIEW &w, int r) { return r >= 1 && r <= MAX_SERVERS && w.servers[r].registered; },
    [](const EngineState &, const SNMPVIEW &w, int r) -> const SERVER & { return w.servers[r]; },
    SERVER_COLUMNS,
};
constexpr TABLE<TARGET> TARGETS = {
    70,
    "trvTargets",
    MAX_TARGETS,
    [](const SNMPVIEW &w, int r) { return r >= 1 && r <= MAX_TARGETS && w.targets[r].registered; },
    [](const EngineState &, const SNMPVIEW &w, int r) -> const TARGET & { return w.targets[r]; },
    TARGET_COLUMNS,
};
constexpr TABLE<PARAMETER> PARAMETERS = {
    80,
    "trvParameters",
    PARAM_COUNT,
    [](const SNMPVIEW &, int r) { return r >= 1 && r <= PARAM_COUNT; },
    [](const EngineState &t, const SNMPVIEW &, int r) -> const PARAMETER & {
        // Row 1 is t.params.rows[0]. Every row up to PARAM_COUNT exists, whatever the view holds.
        return t.params.rows[r - 1];
    },
    PARAMETER_COLUMNS,
};

// Calls `visit` with each table in walk order until it returns true.
template <class Visit>
bool any_table(Visit &&visit) {
    // The order here, by ascending group from 40 to 80, is the walk order that snmp_next_object
    // and snmp_objects depend on, so a new table goes in its group's place.
    return visit(INTERFACES) || visit(NETWORKS) || visit(SERVERS) || visit(TARGETS) ||
           visit(PARAMETERS);
}

template <class R>
const COLUMN<R> *column_of(std::span<const COLUMN<R>> columns, int number) {
    // A linear search, so the first entry with the number wins.
    for (const COLUMN<R> &c : columns)
        if (c.number == number) return &c;
    return nullptr;
}

template <class R>
void fill(EngineState &t, const SNMPVIEW &w, const COLUMN<R> &c, const R &rec, int row, VALUE &v) {
    v.type = SYNTAX_NAMES[static_cast<int>(c.syntax)];
    // The accessor gets the record and row through a CELL built here.
    c.value(CELL<R>{t, w, rec, row}, v);
}

// The first row of the table above `after`; 0 when there is none.
template <class R>
int row_after(const SNMPVIEW &w, const TABLE<R> &table, int after) {
    // A row at or past the last has no row above it; this covers a walk that continues from a
    // clamped row such as 9999.
    if (after >= table.last_row) return 0;
    // A negative after starts at row 1, the same as 0. With rows 2 and 5 registered, an after of 2
    // gives 5.
    for (int r = after < 0 ? 1 : after + 1; r <= table.last_row; ++r)
        if (table.exists(w, r)) return r;
    return 0;
}

// The value of the object; false when there is none. The caller holds the
// view's lock.
bool object_value(EngineState &t, const SNMPVIEW &w, const SNMPOID &o, VALUE &v) {
    // A scalar is found by group alone, so a get of .5.3.1 answers the hostname, and answer_of
    // still names the object as asked.
    if (const COLUMN<SNMPVIEW> *c = column_of<SNMPVIEW>(SCALARS, o.group)) {
        fill(t, w, *c, w, 0, v);
        return true;
    }
    return any_table([&](const auto &table) {
        // The group picks the table. An absent row or an unknown column gives no object, and so
        // does a group that is neither a scalar nor a table.
        if (table.group != o.group || !table.exists(w, o.row)) return false;
        const auto *c = column_of(table.columns, o.column);
        if (!c) return false;
        fill(t, w, *c, table.record(t, w, o.row), o.row, v);
        return true;
    });
}

// A lone newline is the answer meaning no such object.
size_t no_object(char *answer) {
    answer[0] = '\n';
    return 1;
}

// The three lines that name the object as asked and give its type and value.
size_t answer_of(EngineState &t, const SNMPVIEW &w, const SNMPOID &o, char *answer) {
    VALUE v;
    if (!object_value(t, w, o, v)) return no_object(answer);
    // An object whose type and text together exceed SNMP_VALUE_MAX is answered as no object rather
    // than sent cut short.
    if (strlen(v.type) + strlen(v.text) > SNMP_VALUE_MAX) return no_object(answer);
    int n;
    // The OID is echoed with as many components as were given: column 0 gives .G, and row 0 gives
    // .G.C.
    if (o.column == 0)
        n = snprintf(answer, SNMP_READ_MAX, "%s.%d\n%s\n%s\n", SNMP_ROOT, o.group, v.type, v.text);
    else if (o.row == 0)
        n = snprintf(answer, SNMP_READ_MAX, "%s.%d.%d\n%s\n%s\n", SNMP_ROOT, o.group, o.column,
                     v.type, v.text);
    else
        n = snprintf(answer, SNMP_READ_MAX, "%s.%d.%d.%d\n%s\n%s\n", SNMP_ROOT, o.group, o.column,
                     o.row, v.type, v.text);
    // A negative or truncated snprintf result also becomes no object, so a partial answer is never
    // returned.
    if (n < 0 || static_cast<size_t>(n) >= SNMP_READ_MAX) return no_object(answer);
    return static_cast<size_t>(n);
}

} // namespace

// Uses only the view. Any negative component gives false.
bool snmp_next_object(const SNMPVIEW &w, const SNMPOID &o, SNMPOID &next) {
    if (o.group < 0 || o.column < 0 || o.row < 0) return false;
    // The scalars come first; the object .G itself lies before .G.C.R, so the
    // next scalar is the first above G whatever the column and row.
    for (const COLUMN<SNMPVIEW> &c : SCALARS)
        if (c.number > o.group) {
            // From {5, 3, 1} the next object is {6, 0, 0}, because nothing lies below a scalar.
            next = {c.number, 0, 0};
            return true;
        }
    // Then each table column by column, rows in registry order. A column 0
    // (the table's own OID) comes before its first column, and a column past
    // the last after it.
    return any_table([&](const auto &table) {
        // A table whose group is below the asked one lies wholly before it and is skipped; a table
        // with a later group starts from its first column.
        if (table.group < o.group) return false;
        bool here = table.group == o.group;
        for (const auto &c : table.columns) {
            // In the asked table, columns before the asked one are passed over; column 0 passes
            // over none.
            if (here && c.number < o.column) continue;
            // Rows continue after the asked row only in the asked column. From {40, 2, 3} with no
            // interface row above 3, the walk moves to column 3 at its first row.
            int r = row_after(w, table, here && c.number == o.column ? o.row : 0);
            if (r != 0) {
                next = {table.group, c.number, r};
                return true;
            }
        }
        // A table with no rows yields nothing here, and the walk goes on to the next table. After
        // the last table, false ends the walk.
        return false;
    });
}

// Lists objects, not rows: one entry per scalar and per table column, with the table's name as the
// parent.
std::vector<SNMPOBJECT> snmp_objects() {
    std::vector<SNMPOBJECT> all;
    for (const COLUMN<SNMPVIEW> &c : SCALARS)
        all.push_back(
            {c.number, 0, c.name, "trvObjects", SYNTAX_NAMES[static_cast<int>(c.syntax)]});
    any_table([&](const auto &table) {
        for (const auto &c : table.columns)
            all.push_back({table.group, c.number, c.name, table.name,
                           SYNTAX_NAMES[static_cast<int>(c.syntax)]});
        // Returning false keeps any_table going through every table.
        return false;
    });
    return all;
}

size_t snmp_get(EngineState &t, SNMPSTATE &s, const SNMPOID &o, char *answer) {
    // The shared pointer keeps this view alive for the whole answer, even if a newer view is
    // published meanwhile. A null view is answered as no object.
    std::shared_ptr<const SNMPVIEW> w = s.view.read();
    if (!w) return no_object(answer);
    return answer_of(t, *w, o, answer);
}

size_t snmp_getnext(EngineState &t, SNMPSTATE &s, const SNMPOID &o, char *answer) {
    // One view for both steps: the object found is still there when it is
    // read, whatever the main thread publishes meanwhile.
    std::shared_ptr<const SNMPVIEW> w = s.view.read();
    SNMPOID next;
    if (!w || !snmp_next_object(*w, o, next)) return no_object(answer);
    return answer_of(t, *w, next, answer);
}

size_t snmp_answer(EngineState &t, SNMPSTATE &s, const char *request, size_t length, char *answer) {
    char text[SNMP_VALUE_MAX + 1];
    // Only the first SNMP_VALUE_MAX bytes are kept, so text always has room for its terminator.
    if (length > SNMP_VALUE_MAX) length = SNMP_VALUE_MAX;
    memcpy(text, request, length);
    text[length] = '\0';
    SNMPOID o;
    // After the letter come three numbers of at most four digits each, separated by colons:
    // "g0040:0002:0003" asks for {40, 2, 3}. An empty or unparsable request gets the no-object
    // answer.
    if (length < 1 || sscanf(text + 1, "%04d:%04d:%04d", &o.group, &o.column, &o.row) != 3)
        return no_object(answer);
    if (text[0] == 'g') return snmp_get(t, s, o, answer);
    if (text[0] == 'n') return snmp_getnext(t, s, o, answer);
    // Any other letter gets no answer at all, and nothing is written to the pipe.
    return 0;
}

} // namespace trv
