#include "trv/engine/sessions.hpp"

#include "trv/common/clock.hpp"
#include "trv/common/eventlog.hpp"
#include "trv/common/process_exit.hpp"
#include "trv/config/records.hpp"
#include "trv/engine/engine_state.hpp"

namespace trv {

namespace {

constexpr size_t BUCKET_BYTES = size_t{STSIZE} * sizeof(STREF);

bool valid_target(int n) {
    return n >= 1 && n <= MAX_TARGETS;
}

void drop_target_session(EngineState &t, int n) {
    if (!valid_target(n)) return;
    OWNEDCOUNT<uint32_t> &c = t.trun[n].sessions;
    if (c.get() > 0) c.sub(1);
}

void add_count(EngineState &, SESSIONTABLE &st, int d) {
    st.count += d;
}

bool valid_server(int n) {
    return n >= 1 && n <= MAX_SERVERS;
}

// A server's own count of its entries, beside the table's.
void server_count(EngineState &t, int server, int d) {
    if (!valid_server(server)) return;
    OWNEDCOUNT<uint32_t> &c = t.srun[server].sessions;
    if (d > 0)
        c.add(1);
    else if (c.get() > 0)
        c.sub(1);
}

void count_created(EngineState &t, int server, int target) {
    if (valid_server(server)) t.srun[server].created.add(1);
    if (valid_target(target)) t.trun[target].created.add(1);
}

// A client heard from this recently is active: a full table takes the entry
// of an idle session before that of an active one.
constexpr unsigned ST_ACTIVE_SECS = 60;
// While the fresh sessions fill less than this part of the table (one
// eighth), idle established ones go first: new clients keep room to come
// back, also in a table full of clients that left.
constexpr int ST_FRESH_SHARE = 8;
// Active established sessions moved aside per eviction at most, so that a
// table of nothing but active ones costs a bounded time per new session.
constexpr int ST_SPARE_STEPS = 16;

STLIST &list_of(SESSIONTABLE &st, const SESSION &s) {
    return s.flags & ST_ESTABLISHED ? st.established : st.fresh;
}

void push_head(SESSIONTABLE &st, STLIST &l, STREF r, SESSION &s) {
    s.use_prev = 0;
    s.use_next = l.head;
    if (l.head)
        st_entry(st, l.head).use_prev = r;
    else
        l.tail = r;
    l.head = r;
    ++l.count;
}

void take_out(SESSIONTABLE &st, STLIST &l, SESSION &s) {
    if (s.use_prev)
        st_entry(st, s.use_prev).use_next = s.use_next;
    else
        l.head = s.use_next;
    if (s.use_next)
        st_entry(st, s.use_next).use_prev = s.use_prev;
    else
        l.tail = s.use_prev;
    s.use_next = s.use_prev = 0;
    --l.count;
}

template <bool BY_TARGET>
SESSION *lookup(EngineState &t, SESSIONTABLE &st, IP4ADDR client, be16 cport, int key) {
    st_scan_step(t, st);
    if (!st.buckets) return nullptr;
    unsigned now = uptime_peek(t);
    uint32_t b = st.hinted && cport == 0 && client == st.hint_client ? st.hint_bucket
                                                                     : st_bucket(st, client, cport);
    for (STREF r = st.buckets[b]; r;) {
        STREF here = r;
        SESSION &s = st_entry(st, r);
        r = s.next;
        if (!(s.client == client) || s.cport != cport) continue;
        if ((BY_TARGET ? s.target : s.server) != key || !st_alive(t, s, now)) continue;
        s.last = now;
        // The client came back: once in the session's life it moves to the
        // established list. Only the client's own frames count (a target
        // also answers the made-up sources of a flood), and not in the
        // second the session was made: two frames at once cost a sender
        // nothing.
        if (!BY_TARGET && !(s.flags & ST_ESTABLISHED) && s.born != static_cast<uint8_t>(now)) {
            take_out(st, st.fresh, s);
            s.flags |= ST_ESTABLISHED;
            push_head(st, st.established, here, s);
        }
        if (now - s.lastsync >= static_cast<unsigned>(t.params.get(P_SESSIONSYNCIV))) {
            s.lastsync = now;
            if (t.hooks.session_sync)
                t.hooks.session_sync(t, s.client, s.cport, s.server, s.target, s.stimeout);
        }
        return &s;
    }
    return nullptr;
}

// Takes the entry out of its bucket and out of both lists of sessions in use;
// the cursors of the scan, of a dump and of a bulk copy that point at it
// move on.
void unlink_entry(SESSIONTABLE &st, STREF r, SESSION &s) {
    if (st.dump_cursor == r) st.dump_cursor = s.all_next;
    if (st.bulk_cursor == r) st.bulk_cursor = s.all_next;
    if (st.cursor == r) st.cursor = s.all_next;
    if (s.prev)
        st_entry(st, s.prev).next = s.next;
    else
        st.buckets[st_bucket(st, s.client, s.cport)] = s.next;
    if (s.next) st_entry(st, s.next).prev = s.prev;
    if (s.all_prev)
        st_entry(st, s.all_prev).all_next = s.all_next;
    else
        st.all = s.all_next;
    if (s.all_next) st_entry(st, s.all_next).all_prev = s.all_prev;
    take_out(st, list_of(st, s), s);
}

// The entry a new session takes in a full table: the oldest fresh one while
// fresh ones hold their share; else the established one at the tail when it
// is idle; else the oldest fresh one. Only a table of nothing but active
// clients gives up an active one. At most ST_SPARE_STEPS + 1 entries are
// looked at.
STREF victim(EngineState &t, SESSIONTABLE &st, unsigned now) {
    int32_t share = t.params.get(P_SESSIONMAX) / ST_FRESH_SHARE;
    for (int spared = 0;;) {
        STREF f = st.fresh.tail;
        if (f && (st.fresh.count >= share || !st_alive(t, st_entry(st, f), now))) return f;
        STREF e = st.established.tail;
        if (!e) return f;
        SESSION &s = st_entry(st, e);
        if (!st_alive(t, s, now) || now - s.last >= ST_ACTIVE_SECS) return e;
        if (spared == ST_SPARE_STEPS) return f ? f : e;
        // Active: to the head, and the next one looked at. This keeps the
        // list roughly in the order of use without touching it per frame.
        ++spared;
        take_out(st, st.established, s);
        push_head(st, st.established, e, s);
    }
}

} // namespace

SESSIONTABLE::~SESSIONTABLE() {
    if (buckets) pool_release(buckets, BUCKET_BYTES);
}

void st_create(EngineState &t, SESSIONTABLE &st) {
    if (st.buckets) return;
    void *p = pool_reserve(BUCKET_BYTES);
    if (!p) {
        log_msg(t, 0, "cannot malloc() SESSIONTABLE");
        process_exit(t, 71);
        return;
    }
    st.buckets = static_cast<STREF *>(p);
    // Without the reservation (a system that counts every mapped byte against
    // its commit limit) chunks come from the heap.
    st.pool.reserve(ST_ARENA_CHUNKS);
}

void st_newchunk(EngineState &t, SESSIONTABLE &st) {
    if (!st.pool.grow()) {
        log_msg(t, 0, "cannot malloc() st_newchunk()");
        process_exit(t, 71);
    }
}

bool st_alive(const EngineState &t, const SESSION &s, unsigned now) {
    unsigned age = now - s.last;
    if (age > static_cast<unsigned>(t.params.get(P_SESSIONTIMEOUT))) return false;
    return s.stimeout == 0 || age <= static_cast<unsigned>(s.stimeout);
}

SESSION *st_lookup_server(EngineState &t, SESSIONTABLE &st, IP4ADDR client, be16 cport,
                          int server) {
    return lookup<false>(t, st, client, cport, server);
}

SESSION *st_lookup_target(EngineState &t, SESSIONTABLE &st, IP4ADDR client, be16 cport,
                          int target) {
    return lookup<true>(t, st, client, cport, target);
}

const SESSION *st_find(const EngineState &t, const SESSIONTABLE &st, const IP4ADDR &client,
                       be16 cport, int server) {
    if (!st.buckets) return nullptr;
    unsigned now = uptime_peek(t);
    for (STREF r = st.buckets[st_bucket(st, client, cport)]; r;) {
        const SESSION &s = st_entry(st, r);
        r = s.next;
        if (s.client == client && s.cport == cport && s.server == server && st_alive(t, s, now))
            return &s;
    }
    return nullptr;
}

void st_insert(EngineState &t, SESSIONTABLE &st, IP4ADDR client, be16 cport, int server, int target,
               int stimeout) {
    st_scan_step(t, st);
    if (SESSION *s = st_lookup_server(t, st, client, cport, server)) {
        int old = s->target;
        s->target = target;
        drop_target_session(t, old);
        if (valid_target(target)) t.trun[target].created.add(1);
        return;
    }
    st_create(t, st);
    unsigned now = uptime_peek(t);
    STREF r;
    if (st.count > 0 && st.count >= t.params.get(P_SESSIONMAX)) {
        // Full: memory stays where the bound puts it, and an idle session
        // makes room. The count stays as it is.
        r = victim(t, st, now);
        SESSION &old = st_entry(st, r);
        unlink_entry(st, r, old);
        drop_target_session(t, old.target);
        server_count(t, old.server, -1);
        drop_count(t.drops, DROP_SESSION_EVICTED);
        log_limited(t, LOGK_SESSIONS_FULL, 0, 4,
                    "session table full (%d sessions), idle sessions make room", st.count.get());
    } else {
        if (st.pool.in_use() == st.pool.capacity()) st_newchunk(t, st);
        r = st.pool.take();
        add_count(t, st, 1);
    }
    SESSION &s = st_entry(st, r);
    s.client = client;
    s.cport = cport;
    s.server = server;
    s.target = target;
    s.stimeout = stimeout;
    s.last = s.lastsync = now;
    s.flags = 0;
    s.born = static_cast<uint8_t>(now);
    server_count(t, server, 1);
    count_created(t, server, target);
    if (t.hooks.session_sync) t.hooks.session_sync(t, client, cport, server, target, stimeout);
    uint32_t b = st_bucket(st, client, cport);
    s.prev = 0;
    s.next = st.buckets[b];
    if (s.next) st_entry(st, s.next).prev = r;
    st.buckets[b] = r;
    s.all_prev = 0;
    s.all_next = st.all;
    if (s.all_next) st_entry(st, s.all_next).all_prev = r;
    st.all = r;
    push_head(st, st.fresh, r, s);
}

void st_scan_step(EngineState &t, SESSIONTABLE &st) {
    if (!st.cursor) {
        st.cursor = st.all;
        return;
    }
    STREF r = st.cursor;
    SESSION &s = st_entry(st, r);
    st.cursor = s.all_next;
    if (st_alive(t, s, uptime_peek(t))) return;
    unlink_entry(st, r, s);
    int target = s.target, server = s.server;
    st.pool.give(r);
    add_count(t, st, -1);
    drop_target_session(t, target);
    server_count(t, server, -1);
}

} // namespace trv
