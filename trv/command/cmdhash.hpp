#pragma once

#include "trv/command/interp_types.hpp"

namespace trv {

void cmdh_insert(CMDHASH &table, const char *word, int count, CmdFn handler, CmdFn revert);
// The one entry whose word begins with `word` and whose token count is
// `count`; none when no entry or several match (an abbreviation must be
// unambiguous, and an exact word is not preferred over a longer one).
CMDENTRY *cmdh_lookup(const CMDHASH &table, const char *word, int count);

// True when `a` is a prefix of `b`; the empty word is a prefix of every word.
bool abbrev_match(const char *a, const char *b);

} // namespace trv
