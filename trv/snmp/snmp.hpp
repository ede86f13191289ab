// The SNMP subtree .1.3.6.1.4.1.48213.1, served to the host's SNMP daemon
// through its pass mechanism: the objects and their order, the daemon's
// SNMP thread and pipes, and the short-lived front-end that the SNMP daemon
// starts.
#pragma once

#include <cstddef>
#include <cstdio>
#include <vector>

namespace trv {

struct CoreState;
struct EngineState;
struct SNMPSTATE;
struct SNMPVIEW;

constexpr const char SNMP_ROOT[] = ".1.3.6.1.4.1.48213.1";
// A request holds one letter and three numbers of four digits.
constexpr size_t SNMP_REQUEST_LEN = 15;
// The longest type and value text together that an answer carries, and the
// longest answer a front-end passes on.
constexpr size_t SNMP_VALUE_MAX = 512;
constexpr size_t SNMP_READ_MAX = 1024;

// An object below the subtree: group, then column and row of a table; the
// numbers not given are 0.
struct SNMPOID {
    int group = 0;
    int column = 0;
    int row = 0;
};

// One object the subtree serves, as its table describes it: the group and
// the column (0 for a scalar), the object's name in the MIB, the name of
// the node it hangs from and the type its answers name.
struct SNMPOBJECT {
    int group = 0;
    int column = 0;
    const char *name = nullptr;
    const char *parent = nullptr;
    const char *type = nullptr;
};
// Every object in walk order, scalars first.
std::vector<SNMPOBJECT> snmp_objects();

// Front-end: an OID text under the subtree ("." and 8 to 11 components, the
// first eight those of the subtree). Components past 9999 read as 9999: no
// object lies that far, and the request keeps its fixed length.
bool snmp_parse_oid(const char *text, SNMPOID &oid);
// The request for `letter` ('g' get, 'n' get-next); `out` holds 16 bytes.
void snmp_format_request(char letter, const SNMPOID &oid, char *out);

// Daemon: the answer to one request read from the pipe, into `answer` (at
// least SNMP_READ_MAX bytes); returns its length, 0 when nothing is to be
// written (a letter other than 'g' and 'n').
size_t snmp_answer(EngineState &t, SNMPSTATE &s, const char *request, size_t length, char *answer);
// The three-line answer of the object, or "\n" when there is none.
size_t snmp_get(EngineState &t, SNMPSTATE &s, const SNMPOID &oid, char *answer);
// The answer of the object that follows in the walk order, or "\n".
size_t snmp_getnext(EngineState &t, SNMPSTATE &s, const SNMPOID &oid, char *answer);
// The object that follows `oid` in the walk order; false at the end.
bool snmp_next_object(const SNMPVIEW &w, const SNMPOID &oid, SNMPOID &next);

// Main thread: copies what the SNMP thread may read. Run after every change
// the main thread makes in a turn (commands, the tick).
void snmp_publish(EngineState &t, SNMPSTATE &s, const char *hostname, const char *remark);

// Daemon start-up: makes and opens both pipes (log and exit 71 on failure),
// then the thread that answers from them.
void snmp_open_pipes(EngineState &t, SNMPSTATE &s);
void snmp_thread_start(EngineState &t, SNMPSTATE &s);

// Front-end exchange with the daemon of the instance in `t`. The answer, if
// one came and it names an object, is written to `out`. Returns 0, or the
// exit code of a failure: 69 when a pipe cannot be opened or locked, 75 when
// no answer came in time. Never blocks longer than a few seconds.
int snmp_frontend(CoreState &t, char letter, const SNMPOID &oid, FILE *out);

// The SNMP daemon's persistent pass protocol on `in` and `out`: PING, get
// and getnext (each answered through snmp_frontend, or "NONE"), set
// ("not-writable"); ends at end of input or an empty line. `running` tells
// whether the instance runs before each request.
void snmp_persist(CoreState &t, FILE *in, FILE *out, bool (*running)(void *), void *arg);

} // namespace trv
