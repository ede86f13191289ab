/*
 * Shared helpers of the item commands. One handles the three-token brace form that opens or closes
 * an item's block; the other reads a protocol word.
 */
#include "trv/command/item_cmds.hpp"

#include "trv/command/command_state.hpp"
#include "trv/command/interpreter.hpp"

namespace trv {

// argv[0] is the item word and argv[1] its index. They become the block prefix that cmd_execute
// puts in front of each following line.
void item_braces(CommandState &t, char **argv, Out &out) {
    if (abbrev_match(argv[2], "{"))
        block_set(t, argv[0], argv[1]);
    else if (abbrev_match(argv[2], "}"))
        block_clear(t);
    else
        cmd_fail(t, out, "argument error\n");
}

bool item_protocol(CommandState &t, const char *v, int &protocol, Out &out) {
    // protocol gets the position of the matched word: any 0, tcp 1, udp 2. It is left unchanged
    // when no word matches.
    static constexpr const char *WORDS[] = {"any", "tcp", "udp"};
    for (int i = 0; i < 3; ++i)
        if (abbrev_match(v, WORDS[i])) {
            protocol = i;
            return true;
        }
    cmd_fail(t, out, "unknown protocol specifier %s\n", v);
    return false;
}

} // namespace trv
