/*
 * Commands are chained in 256 buckets keyed by the first byte of their word. A lookup walks one
 * bucket and accepts the given word as an abbreviation. An insert either updates the single entry
 * that already matches or prepends a new one, and the table's pool owns the new entry's storage.
 */
#include "trv/command/cmdhash.hpp"

#include <cstring>

namespace trv {

bool abbrev_match(const char *a, const char *b) {
    return strncmp(a, b, strlen(a)) == 0;
}

CMDENTRY *cmdh_lookup(const CMDHASH &table, const char *word, int count) {
    CMDENTRY *found = nullptr;
    int matches = 0;
    // An empty word indexes bucket 0, and words sharing a first byte share a chain.
    for (CMDENTRY *e = table.heads[static_cast<unsigned char>(word[0])]; e; e = e->next) {
        if (e->count == count && abbrev_match(word, e->word.c_str())) {
            found = e;
            ++matches;
        }
    }
    // Two matching entries with the same count give null rather than either one.
    return matches == 1 ? found : nullptr;
}

void cmdh_insert(CMDHASH &table, const char *word, int count, CmdFn handler, CmdFn revert,
                 CmdCall call) {
    if (CMDENTRY *e = cmdh_lookup(table, word, count)) {
        e->word = word;
        e->count = count;
        e->handler = handler;
        e->call = call;
        return;
    }
    auto e = std::make_unique<CMDENTRY>();
    e->word = word;
    e->count = count;
    e->handler = handler;
    e->revert = revert;
    e->call = call;
    CMDENTRY *&head = table.heads[static_cast<unsigned char>(word[0])];
    e->next = head;
    head = e.get();
    table.pool.push_back(std::move(e));
}

} // namespace trv
