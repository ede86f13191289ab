// Sessions: one per client (and key port) of a virtual server, bound to the
// target that serves it until it stays idle too long.
#pragma once

#include "trv/engine/session_types.hpp"

namespace trv {

struct EngineState;
class Out;

// Maps the bucket array; "cannot malloc() SESSIONTABLE" and exit 71 when the
// system refuses. Runs at start-up; an insert into a table never created
// creates it first.
void st_create(EngineState &t, SESSIONTABLE &st);
// One more chunk of ST_CHUNK free entries; "cannot malloc() st_newchunk()"
// and exit 71 when the heap refuses.
void st_newchunk(EngineState &t, SESSIONTABLE &st);

// Within sessiontimeout and, when it has one, within its own stimeout.
bool st_alive(const EngineState &t, const SESSION &s, unsigned now);

// The live session of the client for the server (or, for the target lookup,
// the target). A hit counts as a use: it refreshes `last` and is copied to
// the VRRP peer once per sessionsynciv. Each lookup ages one entry first.
SESSION *st_lookup_server(EngineState &t, SESSIONTABLE &st, IP4ADDR client, be16 cport, int server);
SESSION *st_lookup_target(EngineState &t, SESSIONTABLE &st, IP4ADDR client, be16 cport, int target);

// The live session of the client for the server, looked at only: nothing
// is refreshed, aged or copied (for the diagnostics).
const SESSION *st_find(const EngineState &t, const SESSIONTABLE &st, const IP4ADDR &client,
                       be16 cport, int server);

// Binds the client to `target`: a live session moves (its old target loses
// the session), otherwise a new one is made. The caller counts the session
// on the new target. A table that holds `sessionmax` sessions gives the new
// one the entry of an idle session (its target loses it), counted under
// DROP_SESSION_EVICTED: clients that came back after their first second and
// were heard from within the last minute keep theirs while idle ones exist.
void st_insert(EngineState &t, SESSIONTABLE &st, IP4ADDR client, be16 cport, int server, int target,
               int stimeout);

// Starts loading the client's bucket head while the frame passes the earlier
// steps: with millions of sessions it is a cache miss. The bucket is kept
// for the frame's lookup, which so does not hash the client again.
inline void st_prefetch(SESSIONTABLE &st, const IP4ADDR &client) {
    if (!st.buckets) return;
    st.hinted = true;
    st.hint_client = client;
    st.hint_bucket = st_bucket(st, client, 0);
    __builtin_prefetch(&st.buckets[st.hint_bucket]);
}

// Ages one entry of the list of all sessions: a dead one is removed.
void st_scan_step(EngineState &t, SESSIONTABLE &st);

// Every session, newest first, until `visit` returns a negative value.
template <class Visit>
void st_walk(const SESSIONTABLE &st, Visit &&visit) {
    for (STREF r = st.all; r;) {
        const SESSION &s = st_entry(st, r);
        r = s.all_next;
        if (visit(s) < 0) return;
    }
}

// The listings of `show sessions`, `show stinfo` and `show sizes`; `only`
// limits the rows to one client (nullptr: all, with the count line).
void st_show(EngineState &t, const IP4ADDR *only, Out &out);
// The header and one row per session without a limit, for the dumps.
void st_show_header(Out &out);
void st_show_row(EngineState &t, const SESSION &s, unsigned now, Out &out);
void st_show_info(EngineState &t, Out &out);
void st_show_sizes(Out &out);

} // namespace trv
