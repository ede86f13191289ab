// TCP aggregates kept whole: rewritten once, sent with the virtio header
// that lets the kernel cut them, and cut here only where the outgoing
// interface cannot. What reaches the wire must be byte for byte what the
// same stream, cut into frames and rewritten one by one, would have been.
#include "farm_fixture.hpp"
#include "trv/common/byteorder.hpp"
#include "trv/engine/arphash.hpp"
#include "trv/engine/checksum.hpp"
#include "trv/engine/drops.hpp"
#include "trv/engine/interfaces.hpp"
#include "trv/engine/machash.hpp"
#include "trv/engine/segment.hpp"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using trv::test::Bytes;
using trv::test::FrameBuilder;

namespace {

constexpr uint8_t FIN = 0x01, PSH = 0x08, ACK = 0x10, CWR = 0x80;
constexpr unsigned MSS = 1448;

struct Sent {
    trv::VIRTIO_HEADER vh{};
    Bytes frame;
};

// The second socket of a slot, the one aggregates come in and leave on,
// as a socketpair: the test's end writes what the kernel would hand over
// and reads what the daemon sent.
struct LongSocket {
    int ours = -1, theirs = -1;
    LongSocket(trv::INTERFACE &s, bool tso, int mtu = 1500) {
        int p[2];
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, p) != 0) return;
        theirs = s.long_fd = p[0];
        ours = p[1];
        int bytes = 1 << 20;
        setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
        setsockopt(theirs, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
        s.tso = tso;
        s.mtu = mtu;
    }
    ~LongSocket() {
        close(ours);
        close(theirs);
    }
    void arrive(const Bytes &f, uint8_t gso = trv::VIRTIO_GSO_TCPV4, unsigned mss = MSS) {
        trv::VIRTIO_HEADER vh{trv::VIRTIO_NEEDS_CSUM, gso, 54, static_cast<uint16_t>(mss), 34, 16};
        Bytes b(reinterpret_cast<unsigned char *>(&vh), reinterpret_cast<unsigned char *>(&vh + 1));
        b.insert(b.end(), f.begin(), f.end());
        ASSERT_EQ(send(ours, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
    }
    std::vector<Sent> sent() {
        std::vector<Sent> out;
        std::vector<unsigned char> buf(1 << 17);
        for (ssize_t n; (n = recv(ours, buf.data(), buf.size(), MSG_DONTWAIT)) > 0;) {
            Sent s;
            if (n < static_cast<ssize_t>(sizeof s.vh)) continue;
            memcpy(&s.vh, buf.data(), sizeof s.vh);
            s.frame.assign(buf.begin() + sizeof s.vh, buf.begin() + n);
            out.push_back(s);
        }
        return out;
    }
};

// A TCP aggregate of `payload` bytes as a sender's stack leaves it: its IP
// length covers it all, its TCP checksum is not finished.
Bytes aggregate(const char *dmac, const char *smac, const char *src, const char *dst,
                uint16_t sport, uint16_t dport, int payload, uint8_t flags = ACK | PSH | CWR) {
    Bytes f = FrameBuilder()
                  .eth(dmac, smac)
                  .ip(src, dst)
                  .ip_id(0xfffe)
                  .tcp(sport, dport, 0xfffff000, 77, flags)
                  .payload(payload)
                  .build();
    f[50] = 0x12; // whatever the sender left there
    f[51] = 0x34;
    return f;
}

// Cuts an aggregate sent with its virtio header exactly as the kernel's
// segmentation does (or a device that offloads it): the headers copied in
// front of every frame, the IP length, identification and checksum set,
// the sequence advanced, CWR on the first only and FIN and PSH on the last
// only, and the TCP checksum started from the partial sum in the field,
// corrected for each frame's length, and completed over the frame's bytes
// from csum_start. A wrong partial sum gives frames whose checksums fail.
std::vector<Bytes> kernel_cut(const Sent &s) {
    std::vector<Bytes> out;
    const Bytes &f = s.frame;
    const int head = s.vh.hdr_len, start = s.vh.csum_start;
    const int mss = s.vh.gso_size, data = static_cast<int>(f.size()) - head;
    const unsigned whole_l4 = static_cast<unsigned>(f.size()) - static_cast<unsigned>(start);
    const uint16_t partial = trv::get16(f.data() + start + s.vh.csum_offset);
    const uint32_t seq = trv::get32(f.data() + start + 4);
    const unsigned id = trv::get16(f.data() + 18);
    for (int at = 0, i = 0; at < data; at += mss, ++i) {
        int n = data - at < mss ? data - at : mss;
        Bytes g(f.begin(), f.begin() + head);
        g.insert(g.end(), f.begin() + head + at, f.begin() + head + at + n);
        trv::put16(g.data() + 16, static_cast<uint16_t>(head - 14 + n));
        trv::put16(g.data() + 18, static_cast<uint16_t>(id + static_cast<unsigned>(i)));
        trv::csum_ip_header(g.data() + 14, head - 14);
        unsigned char *tcp = g.data() + start;
        trv::put32(tcp + 4, seq + static_cast<uint32_t>(at));
        if (i > 0) tcp[13] &= static_cast<uint8_t>(~CWR);
        if (at + n < data) tcp[13] &= static_cast<uint8_t>(~(FIN | PSH));
        unsigned l4 = static_cast<unsigned>(head - start + n);
        uint32_t seed = partial + (~whole_l4 & 0xffff) + l4;
        trv::put16(tcp + s.vh.csum_offset, trv::csum_fold(seed));
        trv::put16(tcp + s.vh.csum_offset,
                   trv::csum_finish(trv::csum_add(0, tcp, static_cast<int>(l4))));
        out.push_back(g);
    }
    return out;
}

// The same aggregate cut into frames on arrival, as the balancer did before
// it kept aggregates whole.
std::vector<Bytes> cut(const Bytes &f, unsigned mss = MSS) {
    std::vector<Bytes> frames;
    std::vector<unsigned char> out(trv::FRAME_READMAX);
    trv::tcp4_segment(
        f.data(), static_cast<int>(f.size()), mss, out.data(), trv::FRAME_READMAX,
        [](void *c, unsigned char *frame, int length) {
            static_cast<std::vector<Bytes> *>(c)->emplace_back(frame, frame + length);
        },
        &frames);
    return frames;
}

// Sends `agg` in whole through the daemon on slot `in`, expects it to leave
// whole on `out`, and compares the frames the kernel would cut from it with
// those that the same stream, cut into frames before the daemon saw it,
// leaves as on `out_peer`.
void same_as_frame_by_frame(trv::test::Daemon &d, int in, LongSocket &in_long, LongSocket &out_long,
                            int out_peer, const Bytes &agg) {
    in_long.arrive(agg);
    ASSERT_EQ(trv::if_serve_long(d.t(), in, 64), 1);
    auto whole = out_long.sent();
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].vh.gso_type, trv::VIRTIO_GSO_TCPV4);
    EXPECT_EQ(whole[0].vh.gso_size, MSS);
    EXPECT_EQ(whole[0].vh.flags, trv::VIRTIO_NEEDS_CSUM);
    EXPECT_EQ(whole[0].vh.hdr_len, 54);
    auto from_whole = kernel_cut(whole[0]);

    std::vector<Bytes> one_by_one;
    for (Bytes f : cut(agg)) {
        trv::dispatch(d.t(), in, f.data(), static_cast<int>(f.size()));
        for (auto &g : trv::test::frames_sent(out_peer)) one_by_one.push_back(g);
    }
    ASSERT_EQ(from_whole.size(), (agg.size() - 54 + MSS - 1) / MSS);
    ASSERT_EQ(from_whole.size(), one_by_one.size());
    for (size_t i = 0; i < one_by_one.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(trv::test::bad_checksums(from_whole[i]), "");
        EXPECT_EQ(from_whole[i], one_by_one[i]);
    }
}

const char *CLIENT_MAC = "02:00:00:00:00:50";
const char *VIP_MAC = "06:00:c6:33:64:0a"; // 198.51.100.10
const char *NET2_MAC = "06:00:cb:00:71:01";

class Aggregates : public trv::test::FarmTest {
  public:
    void SetUp() override {
        FarmTest::SetUp();
        run({"server 1 ipaddr 198.51.100.10", "server 1 port 80", "server 1 targets 1"});
        d.run("commit server 1");
        drain(peer1);
        drain(peer2);
    }
    trv::INTERFACE &slot(int i) { return d.t().ifs.slots[i]; }
    Bytes to_vip(int payload) {
        return aggregate(VIP_MAC, CLIENT_MAC, "198.51.100.50", "198.51.100.10", 40000, 80, payload);
    }
};

TEST_F(Aggregates, RewrittenOnceTowardsTheTargetAndBackAsFrameByFrame) {
    LongSocket l1(slot(eth1), true), l2(slot(eth2), true);
    const uint64_t sent_before = slot(eth2).packets_sent;
    // The port changes too (8080 at the target): no reason to cut.
    same_as_frame_by_frame(d, eth1, l1, l2, peer2, to_vip(10000));
    Bytes back = aggregate(NET2_MAC, target_mac(1).c_str(), target_ip(1).c_str(), "198.51.100.50",
                           8080, 40000, 3 * MSS, ACK | FIN | PSH);
    same_as_frame_by_frame(d, eth2, l2, l1, peer1, back);
    EXPECT_EQ(slot(eth2).agg_whole, 1u);
    EXPECT_EQ(slot(eth1).agg_whole, 1u);
    // Counted as the frames the wire carries.
    EXPECT_EQ(slot(eth2).packets_sent - sent_before, 7u + 7u);
    EXPECT_EQ(slot(eth1).packets_received, 7u); // the frames after it came as frames
    EXPECT_EQ(slot(eth1).aggregated + slot(eth2).aggregated, 0u);
    // The target's counters too, whole or frame by frame alike.
    EXPECT_EQ(live(1).psent.get(), 7u + 7u);
    EXPECT_EQ(live(1).prcvd.get(), 3u + 3u);
    EXPECT_EQ(live(1).brcvd.get(), 2 * (3 * (54u + MSS)));
}

TEST_F(Aggregates, KeptWholeOrCutByWhereTheyGo) {
    struct Case {
        const char *what;
        bool tso;
        int mtu;
        bool dsr;
        Bytes frame;
        uint8_t gso;
        int whole;   // aggregates sent whole on eth2
        int frames;  // frames sent on eth2 frame by frame
        int cut_in;  // cut on arrival at eth1
        int cut_out; // cut on the way out of eth2
        int drop;    // a reason counted, -1 none
    };
    const Bytes udp = FrameBuilder()
                          .eth(VIP_MAC, CLIENT_MAC)
                          .ip("198.51.100.50", "198.51.100.10")
                          .udp(40000, 80)
                          .payload(5000)
                          .build();
    const Bytes own = aggregate("06:00:c6:33:64:02", CLIENT_MAC, "198.51.100.50", "198.51.100.2",
                                40000, 80, 5000);
    const Case cases[] = {
        {"the outgoing interface cuts them", true, 1500, false, to_vip(5000), 1, 1, 0, 0, 0, -1},
        {"it cannot: cut here", false, 1500, false, to_vip(5000), 1, 0, 4, 0, 1, -1},
        // Cut, and the frames longer than the link carries dropped: all but
        // the last.
        {"its frames would not fit its MTU", true, 1400, false, to_vip(5000), 1, 0, 1, 0, 1,
         trv::DROP_MTU},
        {"direct server return", true, 1500, true, to_vip(5000), 1, 1, 0, 0, 0, -1},
        {"a network's own address", true, 1500, false, own, 1, 0, 0, 1, 0, -1},
        {"not TCP", true, 1500, false, udp, 5, 0, 0, 0, 0, trv::DROP_OVERSIZED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        d.t().drops = {};
        slot(eth1).aggregated = slot(eth2).aggregated = slot(eth2).agg_whole = 0;
        target(1).dsr = c.dsr;
        LongSocket l1(slot(eth1), true), l2(slot(eth2), c.tso, c.mtu);
        l1.arrive(c.frame, c.gso);
        ASSERT_EQ(trv::if_serve_long(d.t(), eth1, 64), 1);
        auto whole = l2.sent();
        EXPECT_EQ(static_cast<int>(whole.size()), c.whole);
        EXPECT_EQ(static_cast<int>(slot(eth2).agg_whole), c.whole);
        auto frames = drain(peer2);
        EXPECT_EQ(static_cast<int>(frames.size()), c.frames);
        for (const Bytes &f : frames) {
            EXPECT_LE(f.size(), 1514u);
            EXPECT_EQ(trv::test::bad_checksums(f), "");
        }
        EXPECT_EQ(static_cast<int>(slot(eth1).aggregated), c.cut_in);
        EXPECT_EQ(static_cast<int>(slot(eth2).aggregated), c.cut_out);
        if (c.drop >= 0) {
            EXPECT_GT(d.t().drops.count[c.drop], 0u);
        }
        drain(peer1);
    }
}

// A tunnel gives an aggregate no outer header whole: it is put back as it
// came, cut, and each frame tunneled and counted on its own.
TEST_F(Aggregates, TunneledInFramesAsTheyCame) {
    target(1).ipip = 1;
    target(1).port = 0;
    // Room for the outer header on the target's link.
    LongSocket l1(slot(eth1), true), l2(slot(eth2), true, 9000);
    const Bytes agg = to_vip(5000);
    l1.arrive(agg);
    ASSERT_EQ(trv::if_serve_long(d.t(), eth1, 64), 1);
    EXPECT_TRUE(l2.sent().empty());
    auto outer = drain(peer2);
    auto frames = cut(agg);
    ASSERT_EQ(outer.size(), 4u);
    ASSERT_EQ(frames.size(), 4u);
    for (size_t i = 0; i < outer.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(outer[i][23], 4); // IP in IP
        // The client's frame as it came, MACs aside, inside.
        EXPECT_EQ(Bytes(outer[i].begin() + 34, outer[i].end()),
                  Bytes(frames[i].begin() + 14, frames[i].end()));
    }
    EXPECT_EQ(slot(eth1).aggregated, 1u);
    EXPECT_EQ(slot(eth1).packets_received, 4u);
    EXPECT_EQ(live(1).psent.get(), 4u);
}

// Inside hosts leave through the NAT address with another port, and the
// answers come back to them: both kept whole, both as frame by frame.
TEST(AggregatesNat, TranslatedWithTheirPortsAndBack) {
    trv::test::Daemon d;
    int peer1, peer2;
    int eth1 = d.fake_interface("eth1", &peer1);
    int eth2 = d.fake_interface("eth2", &peer2);
    d.platform.clock += 1;
    trv::uptime_seconds(d.t());
    for (const char *line :
         {"network 1 addr 10.0.0.0", "network 1 mask 255.255.255.0", "network 1 real 10.0.0.2",
          "network 1 virt 10.0.0.1", "network 1 nat inside", "network 1 interface eth1",
          "network 2 addr 203.0.113.0", "network 2 mask 255.255.255.0",
          "network 2 real 203.0.113.2", "network 2 virt 203.0.113.1", "network 2 nat outside",
          "network 2 interface eth2", "commit networks 1,2"})
        ASSERT_EQ(d.out(line), "") << line;
    const char *inside = "02:00:00:00:0a:32", *outside = "02:00:00:00:cb:32";
    trv::ah_insert(d.t(), d.t().arp, trv::test::ip4("10.0.0.50"), trv::test::mac(inside));
    trv::ah_insert(d.t(), d.t().arp, trv::test::ip4("203.0.113.50"), trv::test::mac(outside));
    trv::mh_insert(d.t(), d.t().mac, trv::test::mac(inside), eth1);
    trv::mh_insert(d.t(), d.t().mac, trv::test::mac(outside), eth2);
    trv::test::frames_sent(peer1);
    trv::test::frames_sent(peer2);
    LongSocket l1(d.t().ifs.slots[eth1], true), l2(d.t().ifs.slots[eth2], true);
    same_as_frame_by_frame(
        d, eth1, l1, l2, peer2,
        aggregate("06:00:0a:00:00:01", inside, "10.0.0.50", "203.0.113.50", 40000, 80, 8000));
    same_as_frame_by_frame(
        d, eth2, l2, l1, peer1,
        aggregate("06:00:cb:00:71:01", outside, "203.0.113.50", "203.0.113.1", 80, 20000, 8000));
}

} // namespace
