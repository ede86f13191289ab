#include "trv/common/clock.hpp"
#include "trv/engine/engine_state.hpp"
#include "trv/engine/targets.hpp"
#include "trv/snmp/snmp.hpp"
#include "trv/snmp/snmp_types.hpp"

#include <arpa/inet.h>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace trv {

namespace {

// The tables in walk order, with their columns.
struct TABLEDEF {
    int group;
    int columns;
};
constexpr TABLEDEF TABLES[] = {{40, 8}, {50, 8}, {60, 18}, {70, 36}, {80, 5}};

bool is_scalar(int g) {
    return g == 1 || (g >= 5 && g <= 25);
}

const TABLEDEF *table_of(int g) {
    for (const TABLEDEF &d : TABLES)
        if (d.group == g) return &d;
    return nullptr;
}

bool row_exists(const SNMPVIEW &v, int g, int r) {
    switch (g) {
    case 40:
        return r >= 1 && r < v.slots && r < SNMP_SLOTS;
    case 50:
        return r >= 1 && r <= MAX_NETWORKS && v.networks[r].registered;
    case 60:
        return r >= 1 && r <= MAX_SERVERS && v.servers[r].registered;
    case 70:
        return r >= 1 && r <= MAX_TARGETS && v.targets[r].registered;
    case 80:
        return r >= 1 && r <= PARAM_COUNT;
    default:
        return false;
    }
}

int row_limit(int g) {
    switch (g) {
    case 40:
        return SNMP_SLOTS - 1;
    case 50:
        return MAX_NETWORKS;
    case 60:
        return MAX_SERVERS;
    case 70:
        return MAX_TARGETS;
    default:
        return PARAM_COUNT;
    }
}

// The first row of table g above `after`; 0 when there is none.
int row_after(const SNMPVIEW &v, int g, int after) {
    if (after >= row_limit(g)) return 0;
    for (int r = after < 0 ? 1 : after + 1; r <= row_limit(g); ++r)
        if (row_exists(v, g, r)) return r;
    return 0;
}

// A value as the answer prints it: its type and its text.
struct VALUE {
    const char *type = nullptr;
    char text[SNMP_READ_MAX] = {};
};

void integer(VALUE &v, const char *type, uint32_t n) {
    v.type = type;
    snprintf(v.text, sizeof v.text, "%u", n);
}
void integer(VALUE &v, int32_t n) {
    integer(v, "integer", static_cast<uint32_t>(n));
}
void string(VALUE &v, const char *s) {
    v.type = "string";
    snprintf(v.text, sizeof v.text, "%s", s);
}
void address(VALUE &v, const IP4ADDR &a) {
    v.type = "ipaddress";
    snprintf(v.text, sizeof v.text, "%d.%d.%d.%d", a.b[0], a.b[1], a.b[2], a.b[3]);
}
void port(VALUE &v, be16 p) {
    integer(v, static_cast<int32_t>(ntohs(p)));
}
void number_list(VALUE &v, const int32_t *list, int count) {
    v.type = "string";
    size_t used = 0;
    for (int i = 0; i < count && used < sizeof v.text; ++i)
        used += static_cast<size_t>(
            snprintf(v.text + used, sizeof v.text - used, i ? ",%d" : "%d", list[i]));
}

bool scalar(EngineState &t, const SNMPVIEW &w, int g, VALUE &v) {
    bool gw = w.gateway.active != 0;
    bool vr = w.vrrp_configured != 0;
    switch (g) {
    case 1: {
        char release[32];
        snprintf(release, sizeof release, "%d.%d", t.set.release_major, t.set.release_minor);
        string(v, release);
        return true;
    }
    case 5:
        string(v, w.hostname);
        return true;
    case 6:
        integer(v, "timeticks", uptime_peek(t) * 100u);
        return true;
    case 7:
        integer(v, w.l2switch ? 1 : 0);
        return true;
    case 8:
        string(v, w.remark);
        return true;
    case 9: {
        integer(v, "gauge", static_cast<uint32_t>(t.sessions.count.get()));
        return true;
    }
    case 10:
        address(v, gw ? w.gateway.ipaddr : IP4ADDR{});
        return true;
    case 11:
        integer(v, gw ? w.gateway.arp_interval : 0);
        return true;
    case 12:
        integer(v, gw ? w.gateway.arp_timeout : 0);
        return true;
    case 13:
        integer(v, gw ? w.gateway.ping_interval : 0);
        return true;
    case 14:
        integer(v, gw ? w.gateway.ping_timeout : 0);
        return true;
    case 15:
        integer(v, gw ? w.gateway.trackval : 0);
        return true;
    case 16:
        integer(v, gw ? (w.gateway.status ? 2 : 1) : 0);
        return true;
    case 17:
        integer(v, vr ? w.vrrp.vrid : 0);
        return true;
    case 18:
        integer(v, vr ? w.vrrp.priority : 0);
        return true;
    case 19:
        integer(v, vr ? w.vrrp.network : 0);
        return true;
    case 20:
        integer(v, vr ? (w.vrrp.tracking ? 2 : 1) : 0);
        return true;
    case 21:
        // INITIALIZE, MASTER, BACKUP are 0, 1, 2 in the record.
        integer(v, vr ? w.vrrp.state + 1 : 0);
        return true;
    case 22:
        string(v, w.vrrp.mscript);
        return true;
    case 23:
        string(v, w.vrrp.bscript);
        return true;
    case 24:
        string(v, w.gateway.alert);
        return true;
    case 25:
        string(v, w.gateway.upalert);
        return true;
    default:
        return false;
    }
}

bool interface_column(const SNMPVIEW &w, int c, int r, VALUE &v) {
    const SNMPIF &f = w.ifs[r];
    switch (c) {
    case 1:
        integer(v, r);
        return true;
    case 2:
        string(v, f.name);
        return true;
    case 3:
        string(v, f.dump_directory);
        return true;
    case 4:
        integer(v, "counter", static_cast<uint32_t>(f.bytes_dumped));
        return true;
    case 5:
        integer(v, "counter", static_cast<uint32_t>(f.packets_sent));
        return true;
    case 6:
        integer(v, "counter", static_cast<uint32_t>(f.bytes_sent));
        return true;
    case 7:
        integer(v, "counter", static_cast<uint32_t>(f.packets_received));
        return true;
    case 8:
        integer(v, "counter", static_cast<uint32_t>(f.bytes_received));
        return true;
    default:
        return false;
    }
}

bool network_column(const SNMPVIEW &w, int c, int r, VALUE &v) {
    const SNMPNET &n = w.networks[r];
    switch (c) {
    case 1:
        integer(v, r);
        return true;
    case 2:
        integer(v, n.enabled ? 1 : 0);
        return true;
    case 3:
        string(v, n.name);
        return true;
    case 4:
        address(v, n.addr);
        return true;
    case 5:
        address(v, n.mask);
        return true;
    case 6:
        address(v, n.real);
        return true;
    case 7:
        address(v, n.virt);
        return true;
    case 8: {
        v.type = "string";
        size_t used = 0;
        for (int slot = 0; slot < IF_SET_SIZE && slot < SNMP_SLOTS && used < sizeof v.text; ++slot)
            if (n.interfaces[slot])
                used += static_cast<size_t>(snprintf(v.text + used, sizeof v.text - used,
                                                     used ? ",%s" : "%s", w.ifs[slot].name));
        return true;
    }
    default:
        return false;
    }
}

// Sums over the targets a server names, each target once.
struct SERVERSUMS {
    uint64_t sessions = 0, prcvd = 0, brcvd = 0, psent = 0, bsent = 0;
};

SERVERSUMS server_sums(EngineState &t, const SNMPSERVER &s) {
    SERVERSUMS sum;
    bool seen[MAX_TARGETS + 1] = {};
    auto add = [&](int n) {
        if (n < 1 || n > MAX_TARGETS || seen[n]) return;
        seen[n] = true;
        const TARGETRUN &g = t.trun[n];
        sum.sessions += g.sessions.get();
        sum.prcvd += g.prcvd.get();
        sum.brcvd += g.brcvd.get();
        sum.psent += g.psent.get();
        sum.bsent += g.bsent.get();
    };
    for (int i = 0; i < s.ntargets && i < MAX_SERVER_TARGETS; ++i) add(s.targets[i]);
    for (int i = 0; i < s.nbackups && i < MAX_SERVER_TARGETS; ++i) add(s.backups[i]);
    return sum;
}

bool server_column(EngineState &t, const SNMPVIEW &w, int c, int r, VALUE &v) {
    const SNMPSERVER &s = w.servers[r];
    switch (c) {
    case 1:
        integer(v, r);
        return true;
    case 2:
        integer(v, s.enabled ? 1 : 0);
        return true;
    case 3:
        string(v, s.name);
        return true;
    case 4:
        address(v, s.ipaddr);
        return true;
    case 5:
        port(v, s.port);
        return true;
    case 6:
        port(v, s.port2);
        return true;
    case 7:
        integer(v, s.protocol);
        return true;
    case 8:
        integer(v, s.method);
        return true;
    case 9:
        integer(v, s.portrel ? 1 : 0);
        return true;
    case 10:
        integer(v, s.failover ? 1 : 0);
        return true;
    case 11:
        number_list(v, s.targets, s.ntargets);
        return true;
    case 12:
        number_list(v, s.backups, s.nbackups);
        return true;
    case 13:
        integer(v, "gauge", static_cast<uint32_t>(server_sums(t, s).sessions));
        return true;
    case 14:
        integer(v, "integer", static_cast<uint32_t>(server_sums(t, s).prcvd));
        return true;
    case 15:
        integer(v, "integer", static_cast<uint32_t>(server_sums(t, s).brcvd));
        return true;
    case 16:
        integer(v, "integer", static_cast<uint32_t>(server_sums(t, s).psent));
        return true;
    case 17:
        integer(v, "integer", static_cast<uint32_t>(server_sums(t, s).bsent));
        return true;
    case 18:
        integer(v, s.stimeout);
        return true;
    default:
        return false;
    }
}

bool target_column(EngineState &t, const SNMPVIEW &w, int c, int r, VALUE &v) {
    const SNMPTARGET &g = w.targets[r];
    if (c >= 25 && c <= 29) {
        // Counted by the data path, read live.
        const TARGETRUN &live = t.trun[r];
        switch (c) {
        case 25:
            integer(v, "gauge", live.sessions.get());
            break;
        case 26:
            integer(v, "counter", static_cast<uint32_t>(live.psent.get()));
            break;
        case 27:
            integer(v, "counter", static_cast<uint32_t>(live.bsent.get()));
            break;
        case 28:
            integer(v, "counter", static_cast<uint32_t>(live.prcvd.get()));
            break;
        default:
            integer(v, "counter", static_cast<uint32_t>(live.brcvd.get()));
            break;
        }
        return true;
    }
    if (c >= 31 && c <= 33) {
        BWRATES rates = bw_rates(t, r);
        integer(v, "gauge", c == 31 ? rates.total : c == 32 ? rates.in : rates.out);
        return true;
    }
    switch (c) {
    case 1:
        integer(v, r);
        return true;
    case 2:
        integer(v, g.enabled ? (g.status ? 2 : 1) : 0);
        return true;
    case 3:
        string(v, g.name);
        return true;
    case 4:
        address(v, g.ipaddr);
        return true;
    case 5:
        port(v, g.port);
        return true;
    case 6:
        integer(v, g.protocol);
        return true;
    case 7:
        integer(v, g.dsr ? 1 : 0);
        return true;
    case 8:
        integer(v, g.softdisabled ? 1 : 0);
        return true;
    case 9:
        integer(v, g.trackval);
        return true;
    case 10:
        integer(v, g.agent_port);
        return true;
    case 11:
        integer(v, g.agent_interval);
        return true;
    case 12:
        integer(v, g.agent_timeout);
        return true;
    case 13:
        integer(v, g.offset);
        return true;
    case 14:
        v.type = "string";
        snprintf(v.text, sizeof v.text, "%lg", g.scale);
        return true;
    case 15:
        integer(v, g.ping_interval);
        return true;
    case 16:
        integer(v, g.ping_timeout);
        return true;
    case 17:
        integer(v, g.tcpopen_port);
        return true;
    case 18:
        integer(v, g.tcpopen_interval);
        return true;
    case 19:
        integer(v, g.tcpopen_timeout);
        return true;
    case 20:
        string(v, g.script);
        return true;
    case 21:
        integer(v, g.script_interval);
        return true;
    case 22:
        integer(v, g.script_timeout);
        return true;
    case 23:
        string(v, g.alert);
        return true;
    case 24:
        string(v, g.upalert);
        return true;
    case 30:
        integer(v, "gauge", static_cast<uint32_t>(g.agent_value));
        return true;
    case 34:
        integer(v, "gauge", static_cast<uint32_t>(g.weight));
        return true;
    case 35:
        integer(v, "gauge", g.maxsessions);
        return true;
    case 36:
        integer(v, "gauge", g.maxagent);
        return true;
    default:
        return false;
    }
}

bool parameter_column(const EngineState &t, int c, int r, VALUE &v) {
    const PARAMETER &p = t.params.rows[r - 1];
    switch (c) {
    case 1:
        string(v, p.name);
        return true;
    case 2:
        integer(v, p.min);
        return true;
    case 3:
        integer(v, p.max);
        return true;
    case 4:
        integer(v, p.def);
        return true;
    case 5:
        integer(v, t.params.get(static_cast<ParamId>(r - 1)));
        return true;
    default:
        return false;
    }
}

// The value of the object; false when there is none. The caller holds the
// view's lock.
bool object_value(EngineState &t, const SNMPVIEW &w, const SNMPOID &o, VALUE &v) {
    if (is_scalar(o.group)) return scalar(t, w, o.group, v);
    if (!table_of(o.group) || !row_exists(w, o.group, o.row)) return false;
    switch (o.group) {
    case 40:
        return interface_column(w, o.column, o.row, v);
    case 50:
        return network_column(w, o.column, o.row, v);
    case 60:
        return server_column(t, w, o.column, o.row, v);
    case 70:
        return target_column(t, w, o.column, o.row, v);
    default:
        return parameter_column(t, o.column, o.row, v);
    }
}

size_t no_object(char *answer) {
    answer[0] = '\n';
    return 1;
}

// The three lines that name the object as asked and give its type and value.
size_t answer_of(EngineState &t, const SNMPVIEW &w, const SNMPOID &o, char *answer) {
    VALUE v;
    if (!object_value(t, w, o, v)) return no_object(answer);
    if (strlen(v.type) + strlen(v.text) > SNMP_VALUE_MAX) return no_object(answer);
    int n;
    if (o.column == 0)
        n = snprintf(answer, SNMP_READ_MAX, "%s.%d\n%s\n%s\n", SNMP_ROOT, o.group, v.type, v.text);
    else if (o.row == 0)
        n = snprintf(answer, SNMP_READ_MAX, "%s.%d.%d\n%s\n%s\n", SNMP_ROOT, o.group, o.column,
                     v.type, v.text);
    else
        n = snprintf(answer, SNMP_READ_MAX, "%s.%d.%d.%d\n%s\n%s\n", SNMP_ROOT, o.group, o.column,
                     o.row, v.type, v.text);
    if (n < 0 || static_cast<size_t>(n) >= SNMP_READ_MAX) return no_object(answer);
    return static_cast<size_t>(n);
}

} // namespace

bool snmp_next_object(const SNMPSTATE &s, const SNMPOID &o, SNMPOID &next) {
    const SNMPVIEW &w = s.view;
    if (o.group < 0 || o.column < 0 || o.row < 0) return false;
    // The scalars come first; the object .G itself lies before .G.C.R, so the
    // next scalar is the first above G whatever the column and row.
    for (int g = o.group < 25 ? o.group + 1 : 26; g <= 25; ++g)
        if (is_scalar(g)) {
            next = {g, 0, 0};
            return true;
        }
    // Then each table column by column, rows in registry order. A column 0
    // (the table's own OID) comes before its first column, and a column past
    // the last after it.
    for (const TABLEDEF &d : TABLES) {
        if (d.group < o.group) continue;
        int column = 1, after = 0;
        if (d.group == o.group && o.column >= 1) {
            column = o.column;
            after = o.row;
        }
        for (; column <= d.columns; ++column, after = 0) {
            int r = row_after(w, d.group, after);
            if (r != 0) {
                next = {d.group, column, r};
                return true;
            }
        }
    }
    return false;
}

size_t snmp_get(EngineState &t, SNMPSTATE &s, const SNMPOID &o, char *answer) {
    std::lock_guard<std::mutex> lock(s.view_lock);
    return answer_of(t, s.view, o, answer);
}

size_t snmp_getnext(EngineState &t, SNMPSTATE &s, const SNMPOID &o, char *answer) {
    // One look at the view for both steps: the object found is still there
    // when it is read.
    std::lock_guard<std::mutex> lock(s.view_lock);
    SNMPOID next;
    if (!snmp_next_object(s, o, next)) return no_object(answer);
    return answer_of(t, s.view, next, answer);
}

size_t snmp_answer(EngineState &t, SNMPSTATE &s, const char *request, size_t length, char *answer) {
    char text[SNMP_VALUE_MAX + 1];
    if (length > SNMP_VALUE_MAX) length = SNMP_VALUE_MAX;
    memcpy(text, request, length);
    text[length] = '\0';
    SNMPOID o;
    if (length < 1 || sscanf(text + 1, "%04d:%04d:%04d", &o.group, &o.column, &o.row) != 3)
        return no_object(answer);
    if (text[0] == 'g') return snmp_get(t, s, o, answer);
    if (text[0] == 'n') return snmp_getnext(t, s, o, answer);
    return 0;
}

} // namespace trv
