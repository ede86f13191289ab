// Interface slots on socketpairs: the real receive and send code runs.
#include "fixture.hpp"
#include "framebuilder.hpp"
#include "trv/engine/drops.hpp"
#include "trv/engine/interfaces.hpp"
#include "trv/engine/machash.hpp"
#include "trv/engine/segment.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using trv::test::Daemon;

namespace {

// Collects the daemon's log into a string so tests can search it for lines.
std::string log_text(Daemon &d) {
    trv::StrOut o;
    trv::log_show(d.t(), o);
    return o.text;
}

// Four datagrams wait: 60 bytes, two of 4000, and one exactly FRAME_READMAX long. Each if_receive
// takes one; the oversized ones return false, are counted in oversized and not in packets or bytes
// received, and the one at the buffer size passes.
TEST(Interfaces, ReceiveCountsAndDropsOversizedFramesWhole) {
    Daemon d;
    int peer;
    int i = d.fake_interface("eth1", &peer);
    trv::INTERFACE &s = d.t().ifs.slots[i];
    std::string small(60, 'a'), big(4000, 'b'), edge(trv::FRAME_READMAX, 'c');
    for (const std::string *f : {&small, &big, &big, &edge})
        ASSERT_EQ(send(peer, f->data(), f->size(), 0), static_cast<ssize_t>(f->size()));
    EXPECT_TRUE(trv::if_receive(d.t(), s));
    EXPECT_EQ(s.len, 60);
    EXPECT_FALSE(trv::if_receive(d.t(), s)); // never handed on cut short
    EXPECT_FALSE(trv::if_receive(d.t(), s));
    EXPECT_TRUE(trv::if_receive(d.t(), s)); // exactly the buffer's size is fine
    EXPECT_EQ(s.len, trv::FRAME_READMAX);
    EXPECT_EQ(s.packets_received, 2u);
    EXPECT_EQ(s.bytes_received, 60u + trv::FRAME_READMAX);
    EXPECT_EQ(s.oversized, 2u);
    std::string log = log_text(d);
    // Two oversized frames give only one log line: equal first and last positions mean a single
    // occurrence.
    EXPECT_EQ(log.find("eth1 delivers frames"), log.rfind("eth1 delivers frames")); // once
    EXPECT_NE(log.find("eth1 delivers frames"), std::string::npos);
}

// Switched to an interface that cannot cut them (no socket for aggregates,
// no segmentation offload), aggregates leave in frames the link carries.
TEST(Interfaces, AggregatedFramesAreCutOrDroppedNeverSentWhole) {
    Daemon d;
    int peer_a, peer_b, pair[2];
    int a = d.fake_interface("a", &peer_a);
    int b = d.fake_interface("b", &peer_b);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    trv::INTERFACE &s = d.t().ifs.slots[a];
    // Interface a reads aggregated frames from its own socketpair end; the test writes them into
    // the other end.
    s.long_fd = pair[0];
    // Switching mode forwards what a receives to the other interface, b.
    d.run("l2switch");
    // What the kernel hands over: the virtio header, then the frame.
    auto arrive = [&](uint8_t gso, uint16_t size, const trv::test::Bytes &f) {
        // Fields in virtio-net header order: flags, GSO type, header length 54 (14 Ethernet + 20
        // IP + 20 TCP), segment size, checksum start 34 (after Ethernet and IP), checksum offset
        // 16 within the TCP header.
        trv::VIRTIO_HEADER vh{trv::VIRTIO_NEEDS_CSUM, gso, 54, size, 34, 16};
        trv::test::Bytes b(reinterpret_cast<unsigned char *>(&vh),
                           reinterpret_cast<unsigned char *>(&vh) + sizeof vh);
        b.insert(b.end(), f.begin(), f.end());
        ASSERT_EQ(send(pair[1], b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
    };
    auto sent = [](int peer) { return trv::test::frames_sent(peer); };
    auto tcp = trv::test::FrameBuilder()
                   .eth("02:00:00:00:00:0b", "02:00:00:00:00:0a")
                   .ip("203.0.113.11", "198.51.100.50")
                   .tcp(80, 40000)
                   .payload(10000)
                   .build();
    // An unfinished checksum, as the sender leaves it.
    tcp[50] = 0x12;
    // Bytes 50 and 51 are 34 + 16, the TCP checksum field named by the header.
    tcp[51] = 0x34;
    arrive(trv::VIRTIO_GSO_TCPV4 | trv::VIRTIO_GSO_ECN, 1448, tcp);
    // Two segments' worth is shorter than the buffers, but longer than the
    // link carries: cut too.
    tcp.resize(54 + 2 * 1448);
    // IP total length at bytes 16 and 17: 40 bytes of IP and TCP headers plus 2 x 1448 payload, so
    // 2936.
    tcp[16] = static_cast<unsigned char>((40 + 2 * 1448) >> 8);
    tcp[17] = static_cast<unsigned char>(40 + 2 * 1448);
    arrive(trv::VIRTIO_GSO_TCPV4, 1448, tcp);
    // A 5000-byte UDP datagram without GSO information has no segment size to cut it by, so it is
    // dropped as oversized.
    arrive(trv::VIRTIO_GSO_NONE, 0, trv::test::FrameBuilder().udp(1, 2).payload(5000).build());
    // Three reads are served, one per arrived aggregate, well under the limit of 64.
    EXPECT_EQ(trv::if_serve_long(d.t(), a, 64), 3);
    auto out = sent(peer_b);
    // 10000 payload bytes split at 1448 give six full segments and 10000 - 8688 = 1312 left over.
    ASSERT_EQ(out.size(), 9u); // 6 x 1448 + 1312, then 2 x 1448
    // Each cut frame must carry correct checksums, including the first aggregate whose checksum
    // was left unfinished.
    for (const auto &f : out) EXPECT_EQ(trv::test::bad_checksums(f), "");
    EXPECT_EQ(out[6].size(), 54u + 1312u);
    EXPECT_EQ(out[8].size(), 54u + 1448u);
    EXPECT_EQ(d.t().ifs.slots[b].aggregated, 2u); // cut on the way out
    // Received packets count the cut frames, seven plus two, not the three aggregates.
    EXPECT_EQ(s.packets_received, 9u);
    EXPECT_EQ(s.oversized, 1u); // the datagram: nothing to cut it by
    EXPECT_EQ(d.t().drops.count[trv::DROP_OVERSIZED], 1u);
    // Switched frames never go back out the interface they came in on.
    EXPECT_TRUE(sent(peer_a).empty());
    EXPECT_EQ(trv::if_serve_long(d.t(), a, 64), 0); // empty: nothing waits
    close(pair[1]);
}

TEST(Interfaces, SendOnOneSetAndOthers) {
    Daemon d;
    int p[3];
    int i0 = d.fake_interface("a", &p[0]);
    int i1 = d.fake_interface("b", &p[1]);
    int i2 = d.fake_interface("c", &p[2]);
    // 42 bytes, the first three set and the rest zero; only the length is checked on arrival.
    const unsigned char frame[42] = {1, 2, 3};
    // Non-blocking read: true only if a 42-byte datagram was waiting, false if none was.
    auto got = [&](int k) {
        char buf[64];
        return recv(p[k], buf, sizeof buf, MSG_DONTWAIT) == 42;
    };
    trv::interface_send(d.t(), i1, frame, 42);
    EXPECT_FALSE(got(0));
    EXPECT_TRUE(got(1));
    // Indexed by slot; a nonzero entry marks a slot to send on, here a and c.
    int32_t set[trv::MAX_SLOTS] = {};
    set[i0] = set[i2] = 1;
    trv::if_send_set(d.t(), frame, 42, set);
    EXPECT_TRUE(got(0));
    EXPECT_FALSE(got(1));
    EXPECT_TRUE(got(2));
    trv::if_send_others(d.t(), i2, frame, 42);
    EXPECT_TRUE(got(0));
    EXPECT_TRUE(got(1));
    EXPECT_FALSE(got(2));
    // Slot a got the set send and the others send: 2 x 42 = 84 bytes.
    EXPECT_EQ(d.t().ifs.slots[i0].packets_sent, 2u);
    EXPECT_EQ(d.t().ifs.slots[i0].bytes_sent, 84u);

    const std::string first = "interface a\n"
                              "  received:\n"
                              "    packets 0\n"
                              "    bytes   0\n"
                              "  sent:\n"
                              "    packets 2\n"
                              "    bytes   84\n"
                              "  dumped:\n"
                              "    bytes   0\n"
                              "\n";
    // Only the first block of the statistics is compared, which is interface a's.
    EXPECT_EQ(d.out("show ifstat").substr(0, first.size()), first);
}

// Only what the link can carry is handed to the kernel; the rest is counted
// under its reason.
TEST(Interfaces, SendDropsWhatTheLinkCannotCarry) {
    struct Case {
        int mtu, link, length;
        bool sent;
        trv::DropReason reason;
    } cases[] = {
        {1500, trv::LINK_UP, 1514, true, trv::DROP_REASONS}, // MTU plus the Ethernet header
        {1500, trv::LINK_UP, 1515, false, trv::DROP_MTU},
        {1500, trv::LINK_UP, 3550, false, trv::DROP_MTU},
        {9000, trv::LINK_UP, 3550, true, trv::DROP_REASONS},
        {0, trv::LINK_UP, 3550, true, trv::DROP_REASONS}, // MTU not known
        {1500, trv::LINK_DOWN, 60, false, trv::DROP_LINK_DOWN},
        {1500, trv::LINK_GONE, 60, false, trv::DROP_LINK_DOWN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "mtu " << c.mtu << " link " << c.link << " length " << c.length);
        Daemon d;
        int peer;
        int i = d.fake_interface("eth1", &peer);
        trv::INTERFACE &s = d.t().ifs.slots[i];
        s.mtu = c.mtu;
        s.link = c.link;
        std::vector<unsigned char> frame(static_cast<size_t>(c.length), 0x5a);
        trv::interface_send(d.t(), i, frame.data(), c.length);
        char buf[4096];
        // With MSG_DONTWAIT, recv returns -1 when nothing was sent.
        EXPECT_EQ(recv(peer, buf, sizeof buf, MSG_DONTWAIT), c.sent ? c.length : -1);
        EXPECT_EQ(s.packets_sent, c.sent ? 1u : 0u);
        for (int r = 0; r < trv::DROP_REASONS; ++r)
            EXPECT_EQ(d.t().drops.count[r], r == c.reason ? 1u : 0u) << trv::drop_name(r);
    }
}

TEST(Interfaces, SendErrorsAreCountedNotPrinted) {
    Daemon d;
    int peer;
    int i = d.fake_interface("eth1", &peer);
    // The peer end goes away (its descriptor stays the fixture's to close):
    // the next writes fail.
    int null = open("/dev/null", O_RDONLY);
    // dup2 replaces the peer descriptor with /dev/null, closing the socket's other end while the
    // number stays valid for the fixture.
    ASSERT_GE(dup2(null, peer), 0);
    close(null);
    const unsigned char frame[60] = {};
    testing::internal::CaptureStdout();
    // Three failing sends must print nothing, count three send errors, count no packets sent, and
    // leave the link state as it was.
    for (int k = 0; k < 3; ++k) trv::interface_send(d.t(), i, frame, sizeof frame);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(d.t().drops.count[trv::DROP_SEND_ERROR], 3u);
    EXPECT_EQ(d.t().ifs.slots[i].packets_sent, 0u);
    EXPECT_EQ(d.t().ifs.slots[i].link, trv::LINK_UP); // not a link that went down
}

// A link that is up prints no link line; down or gone adds one before the block's closing blank
// line.
TEST(Interfaces, IfstatShowsALinkThatIsNotUp) {
    Daemon d;
    int i = d.fake_interface("eth1");
    const std::string up = d.out("show ifstat");
    EXPECT_EQ(up.find("link"), std::string::npos);
    for (auto [state, line] :
         {std::pair{trv::LINK_DOWN, "  link down\n"}, std::pair{trv::LINK_GONE, "  link gone\n"}}) {
        d.t().ifs.slots[i].link = state;
        // Dropping the last byte removes the closing blank line, so the link line comes right
        // after the dumped counters.
        EXPECT_EQ(d.out("show ifstat"), up.substr(0, up.size() - 1) + line + "\n");
    }
}

// Command slots share the table with interfaces: two command slots and 27 interfaces fill it, the
// next attach fails and the refusal is logged.
TEST(Interfaces, SlotLimitCountsCommandSlots) {
    Daemon d;
    for (int i = 0; i < 2; ++i) { // the two control channels
        d.t().ifs.slots[trv::if_slot_take(d.t())].kind = trv::IF_COMMAND;
        ++d.t().ifs.count;
    }
    for (int i = 0; i < 27; ++i) ASSERT_GE(d.fake_interface(("e" + std::to_string(i)).c_str()), 0);
    EXPECT_LT(d.fake_interface("one-too-many"), 0);
    EXPECT_NE(log_text(d).find("3 no more interfaces available"), std::string::npos);
}

TEST(Interfaces, DetachIsRefusedWhileANetworkUsesIt) {
    Daemon d;
    int i = d.fake_interface("eth1");
    trv::ETHADDR mac{{0, 1, 2, 3, 4, 5}};
    // A MAC learned on this slot, to check that detaching also forgets it.
    trv::mh_insert(d.t(), d.t().mac, mac, i);
    d.run("network 1 interface eth1");
    d.run("register network 1");
    // A registered network naming the interface blocks the detach and names that network in the
    // error.
    EXPECT_EQ(d.out("no interface eth1"),
              "  ERROR: cannot detach interface eth1 (referenced by network 1)\n");
    d.run("unregister network 1");
    EXPECT_EQ(d.out("no interface eth1"), "interface eth1 successfully detached\n");
    // Detaching clears the network's reference to the slot and drops MAC entries on it; a second
    // detach reports it as not attached, and the statistics show nothing.
    EXPECT_EQ(d.t().cfg.networks[1].interfaces[i], 0);
    EXPECT_EQ(trv::mh_lookup(d.t().mac, mac), -1);
    EXPECT_EQ(d.out("no interface eth1"), "  ERROR: interface eth1 is not attached\n");
    EXPECT_EQ(d.out("show ifstat"), "");
    // the released slot is taken again first
    EXPECT_EQ(d.fake_interface("eth2"), i);
}

} // namespace
