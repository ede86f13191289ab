/*
 * Reads a server number from the word after the command, rejects any outside 1 to MAX_SERVERS, and
 * prints the target select_random picks for it.
 */
#include "trv/diag/rndtest.hpp"

#include "trv/command/command_state.hpp"
#include "trv/common/numbers.hpp"
#include "trv/common/out.hpp"
#include "trv/common/reply.hpp"
#include "trv/engine/select.hpp"

namespace trv {

void cmd_rndtest(CommandState &t, int, char **argv, Out &out) {
    long n = read_long(argv[1]);
    if (n < 1 || n > MAX_SERVERS) {
        cmd_fail(t, out, "server index out of range\n");
        return;
    }
    out.print("%d\n", select_random(t, static_cast<int>(n)));
}

} // namespace trv
