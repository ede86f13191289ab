/*
 * Prints the session tables of every worker for operator commands: a session list with one row
 * each, summary figures, and fixed sizes. st_show and st_show_info hold a WorkersParked for their
 * whole run, so no worker changes its table while it is walked, and they sum counts over
 * workers_each.
 */
#include "trv/common/clock.hpp"
#include "trv/common/out.hpp"
#include "trv/config/parse.hpp"
#include "trv/engine/engine_state.hpp"
#include "trv/engine/sessions.hpp"
#include "trv/engine/workers.hpp"

#include <arpa/inet.h>

namespace trv {

void st_show_header(Out &out) {
    out.put("      hash ip-address       port  srv tgt  age   stout\n"
            "  -------- --------------- -----  --- --- ---- -------\n");
}

void st_show_row(EngineState &t, const SESSION &s, unsigned now, Out &out) {
    out.print("  %8d %-15s", static_cast<int>(st_bucket(t.sessions, s.client, s.cport)),
              ip4_text(s.client).c_str());
    if (s.cport == 0)
        out.put("   any ");
    else
        out.print(" %5d ", ntohs(s.cport));
    // Age is seconds since the last use; a stimeout of 0 shows the global P_SESSIONTIMEOUT
    // instead.
    out.print(" %3d %3d %4d %7d\n", s.server, s.target, static_cast<int>(now - s.last),
              s.stimeout != 0 ? s.stimeout : t.params.get(P_SESSIONTIMEOUT));
}

void st_show(EngineState &t, const IP4ADDR *only, Out &out) {
    // Every worker's table, while the workers wait.
    WorkersParked parked(t);
    int count = 0;
    workers_each(t, [&](const EngineState &e) { count += e.sessions.count.get(); });
    // With `only` the total line is left out, and the header prints even when no session matches.
    if (!only) {
        out.print(count == 1 ? "  %d session\n" : "  %d sessions\n", count);
        if (count <= 0) return;
    }
    st_show_header(out);
    unsigned now = uptime_seconds(t);
    int left = t.params.get(P_SESSIONDLIMIT);
    bool cut = false;
    workers_each(t, [&](const EngineState &e) {
        if (cut) return;
        st_walk(e.sessions, [&](const SESSION &s) {
            if (only && !(s.client == *only)) return 0;
            st_show_row(t, s, now, out);
            // Returning -1 ends the walk of this table; `cut` makes the remaining workers' tables
            // be skipped.
            if (left-- == 0) {
                out.put("  ... remaining sessions not shown\n");
                cut = true;
                return -1;
            }
            return 0;
        });
    });
}

void st_show_info(EngineState &t, Out &out) {
    WorkersParked parked(t);
    int longest = 0, count = 0, chunks = 0;
    workers_each(t, [&](const EngineState &e) {
        const SESSIONTABLE &st = e.sessions;
        if (st.buckets) {
            // Walks every one of the STSIZE buckets of each worker's table to find the longest
            // chain.
            for (uint32_t b = 0; b < STSIZE; ++b) {
                int n = 0;
                for (STREF r = st.buckets[b]; r; r = st_entry(st, r).next) ++n;
                if (n > longest) longest = n;
            }
        }
        count += st.count.get();
        chunks += static_cast<int>(st.pool.chunks());
    });
    out.print("  current number of sessions: %d\n", count);
    out.print("  allocated %d chunks of %d entries\n", chunks, static_cast<int>(ST_CHUNK));
    out.print("  maximum length of bucket list: %d\n", longest);
}

void st_show_sizes(Out &out) {
    out.print("               STSIZE: %d\n", static_cast<int>(STSIZE));
    // The fixed SESSIONTABLE_SIZE constant, not the size of the current struct.
    out.print(" sizeof(SESSIONTABLE): %d\n", SESSIONTABLE_SIZE);
    out.print("      sizeof(SESSION): %d\n", static_cast<int>(sizeof(SESSION)));
}

} // namespace trv
