// `tnat`: static translations between an inside and a public address.
#include "trv/command/nat_cmds.hpp"

#include "trv/command/command_state.hpp"
#include "trv/command/interpreter.hpp"
#include "trv/common/numbers.hpp"
#include "trv/config/parse.hpp"
#include "trv/engine/arp.hpp"
#include "trv/engine/arphash.hpp"
#include "trv/engine/nat.hpp"

#include <arpa/inet.h>
#include <cstring>

namespace trv {

namespace {

struct TNAT {
    IP4ADDR inside, pub;
    uint8_t protocol = 0;
    be16 port = 0;
};

// The four arguments: inside address, public address, protocol, and the
// remote port, "any" or a number read from the text (so "any" reads as 0
// anyway), kept in 16 bits.
bool tnat_words(CommandState &t, char **argv, TNAT &n, Out &out) {
    for (int i : {1, 2})
        if (!parse_ip4(argv[i], i == 1 ? n.inside : n.pub)) {
            cmd_fail(t, out, "invalid ip4-address %s\n", argv[i]);
            return false;
        }
    if (strcmp(argv[3], "tcp") == 0) {
        n.protocol = 6;
    } else if (strcmp(argv[3], "udp") == 0) {
        n.protocol = 17;
    } else {
        cmd_fail(t, out, "invalid protocol specifier %s\n", argv[3]);
        return false;
    }
    n.port = htons(static_cast<uint16_t>(read_long(argv[4])));
    return true;
}

} // namespace

void cmd_tnat(CommandState &t, int argc, char **argv, Out &out) {
    if (argc == 2) {
        block_word(t, argv[0], argv[1], out);
        return;
    }
    TNAT n;
    if (!tnat_words(t, argv, n, out)) return;
    nh_insert(t, t.nat_in, n.pub, n.protocol, n.port, n.inside);
    nh_insert(t, t.nat_out, n.inside, n.protocol, n.port, n.pub);
    // The translation stands even when the public address cannot be one of
    // the balancer's own yet.
    if (!arp_own_address(t, n.pub, 0)) cmd_fail(t, out, "no network for %s\n", argv[2]);
}

void cmd_no_tnat(CommandState &t, int argc, char **argv, Out &out) {
    if (argc != 5) {
        cmd_fail(t, out, "argument error\n");
        return;
    }
    TNAT n;
    if (!tnat_words(t, argv, n, out)) return;
    nh_delete(t.nat_in, n.pub, n.protocol, n.port);
    nh_delete(t.nat_out, n.inside, n.protocol, n.port);
    arp_release_own_address(t, n.pub);
}

} // namespace trv
