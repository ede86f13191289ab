/*
 * cmd_help writes just a heading line; help_show_items writes nothing at all.
 */
#include "trv/config/help.hpp"

#include "trv/common/out.hpp"

namespace trv {

void cmd_help(Trv &, int, char **, Out &out) { out.put("available commands, type EOF (^D) to exit:\n"); }
void help_show_items(Out &) {}

} // namespace trv
