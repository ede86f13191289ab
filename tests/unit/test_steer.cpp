// The steering program and its C++ twin: both directions of a flow reach one
// worker, and the program, run by a small interpreter of classic BPF as the
// kernel runs it (a load past the frame ends it with 0), answers what
// steer_worker answers for every frame, whole or cut short.
#include "framebuilder.hpp"
#include "trv/config/records_types.hpp"
#include "trv/engine/nat_types.hpp"
#include "trv/engine/steer.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

using trv::STEERPLAN;
using trv::SteerView;
using trv::test::Bytes;
using trv::test::FrameBuilder;
using trv::test::ip4;

namespace {

// The opcodes the builder emits, nothing else. `protocol` is what the
// ancillary load of the frame's protocol gives.
uint32_t run(const std::vector<sock_filter> &prog, const unsigned char *p, uint32_t len,
             uint16_t protocol) {
    // a is the accumulator, x the index register and mem the scratch words of classic BPF. fetch
    // reads size bytes big-endian; comparing size with len - at after at > len avoids unsigned
    // wrap. For example, with len 14, at 12 and size 4, 4 > 2 fails and the program returns 0.
    uint32_t a = 0, x = 0, mem[BPF_MEMWORDS] = {};
    auto fetch = [&](uint32_t at, uint32_t size, uint32_t &v) {
        if (at > len || size > len - at) return false;
        v = 0;
        for (uint32_t i = 0; i < size; ++i) v = v << 8 | p[at + i];
        return true;
    };
    for (size_t pc = 0; pc < prog.size(); ++pc) {
        const sock_filter &f = prog[pc];
        // Only load codes use this size; for other opcodes it is ignored.
        uint32_t size = BPF_SIZE(f.code) == BPF_W ? 4 : BPF_SIZE(f.code) == BPF_H ? 2 : 1;
        switch (f.code) {
        case BPF_LD | BPF_W | BPF_ABS:
        case BPF_LD | BPF_H | BPF_ABS:
        case BPF_LD | BPF_B | BPF_ABS:
            // The protocol load is recognised only as a half-word absolute load at the ancillary
            // offset, and it takes the protocol argument instead of frame bytes.
            if (f.code == (BPF_LD | BPF_H | BPF_ABS) &&
                f.k == uint32_t(SKF_AD_OFF + SKF_AD_PROTOCOL))
                a = protocol;
            else if (!fetch(f.k, size, a))
                return 0;
            break;
        case BPF_LD | BPF_H | BPF_IND:
        case BPF_LD | BPF_B | BPF_IND:
            if (!fetch(x + f.k, size, a)) return 0;
            break;
        case BPF_LD | BPF_W | BPF_LEN:
            a = len;
            break;
        case BPF_LD | BPF_IMM:
            a = f.k;
            break;
        case BPF_LD | BPF_MEM:
            a = mem[f.k];
            break;
        case BPF_LDX | BPF_MEM:
            x = mem[f.k];
            break;
        // The low nibble of the byte, times 4, gives the IPv4 header length: 0x45 gives 5 * 4 = 20
        // bytes.
        case BPF_LDX | BPF_B | BPF_MSH:
            if (!fetch(f.k, 1, x)) return 0;
            x = (x & 0xf) * 4;
            break;
        case BPF_ST:
            mem[f.k] = a;
            break;
        case BPF_MISC | BPF_TAX:
            x = a;
            break;
        case BPF_MISC | BPF_TXA:
            a = x;
            break;
        case BPF_ALU | BPF_AND | BPF_K:
            a &= f.k;
            break;
        case BPF_ALU | BPF_ADD | BPF_K:
            a += f.k;
            break;
        case BPF_ALU | BPF_OR | BPF_X:
            a |= x;
            break;
        case BPF_ALU | BPF_XOR | BPF_X:
            a ^= x;
            break;
        case BPF_ALU | BPF_XOR | BPF_K:
            a ^= f.k;
            break;
        case BPF_ALU | BPF_MUL | BPF_K:
            a *= f.k;
            break;
        case BPF_ALU | BPF_RSH | BPF_K:
            a >>= f.k;
            break;
        case BPF_ALU | BPF_MOD | BPF_K:
            a %= f.k;
            break;
        case BPF_JMP | BPF_JA:
            // Jumps count from the next instruction: pc is moved by k here, then the loop's ++pc
            // steps past the jump itself.
            pc += f.k;
            break;
        case BPF_JMP | BPF_JEQ | BPF_K:
            pc += a == f.k ? f.jt : f.jf;
            break;
        case BPF_JMP | BPF_JGE | BPF_K:
            pc += a >= f.k ? f.jt : f.jf;
            break;
        case BPF_JMP | BPF_JGE | BPF_X:
            pc += a >= x ? f.jt : f.jf;
            break;
        case BPF_RET | BPF_K:
            return f.k;
        case BPF_RET | BPF_A:
            return a;
        default:
            // An opcode outside this list fails the test and returns all ones, which names no
            // worker.
            ADD_FAILURE() << "opcode " << f.code << " at " << pc;
            return ~0u;
        }
    }
    // Every path through a valid program ends in a return, so falling off the end is a test
    // failure.
    ADD_FAILURE() << "ran off the end";
    return ~0u;
}

// One plan's program in both views, and the answer all three give.
struct Steer {
    STEERPLAN plan;
    std::vector<sock_filter> frame_prog, fanout_prog;

    // The plan is built once per view; a failed build shows as a test failure carrying why.
    explicit Steer(STEERPLAN p) : plan(std::move(p)) {
        std::string why;
        plan.view = SteerView::FRAME;
        EXPECT_TRUE(trv::steer_build(plan, frame_prog, why)) << why;
        plan.view = SteerView::FANOUT;
        EXPECT_TRUE(trv::steer_build(plan, fanout_prog, why)) << why;
    }

    // The fanout group sees a frame without its Ethernet header.
    int operator()(const Bytes &f) const { return worker(f.data(), f.size()); }
    // Frames shorter than 14 bytes are checked only in the frame view, because the fanout view
    // needs the ethertype as its protocol.
    int worker(const unsigned char *f, size_t n) const {
        int twin = trv::steer_worker(plan, f, int(n));
        EXPECT_EQ(run(frame_prog, f, uint32_t(n), 0), uint32_t(twin)) << "length " << n;
        if (n >= 14) {
            // Bytes 12 and 13 are the ethertype in network order, given as the protocol the
            // ancillary load returns.
            EXPECT_EQ(run(fanout_prog, f + 14, uint32_t(n - 14), uint16_t(f[12] << 8 | f[13])),
                      uint32_t(twin))
                << "length " << n;
        }
        return twin;
    }
};

trv::STEERSERVICE service(const char *addr, uint16_t port, int protocol, bool portrel,
                          uint16_t port2 = 0) {
    return {ip4(addr), htons(port), htons(port2), protocol, portrel};
}

trv::STEERTARGET target(const char *addr, uint16_t port, int protocol, bool portrel) {
    return {ip4(addr), htons(port), protocol, portrel};
}

// All three addresses are the node's own; NAT is also the NAT outside address and OWN also carries
// a service.
const char *const NAT = "198.51.100.1", *const OWN = "192.0.2.1", *const REAL = "192.0.2.2";

STEERPLAN plan(int workers) {
    STEERPLAN p;
    p.workers = workers;
    p.seed = 0x5eed1234;
    p.services = {
        service("10.0.0.10", 80, 1, false), service("10.0.0.10", 53, 2, true),
        service("10.0.0.11", 0, 0, true),   service("10.0.0.12", 21, 1, false, 20),
        service(OWN, 8080, 1, false), // a service on the node's own address
    };
    p.targets = {
        target("10.1.0.1", 8080, 0, false), target("10.1.0.1", 0, 2, true),
        target("10.1.0.2", 0, 0, true),     target("10.1.0.3", 0, 1, false),
        target("10.1.0.4", 8080, 1, false),
    };
    p.nat_outside = {ip4(NAT)};
    p.own = {ip4(OWN), ip4(REAL), ip4(NAT)};
    return p;
}

FrameBuilder tcp(const char *src, const char *dst, uint16_t sport, uint16_t dport) {
    return FrameBuilder().ip(src, dst).tcp(sport, dport).payload(20);
}
// Both builders add 20 payload bytes after the transport header.
FrameBuilder udp(const char *src, const char *dst, uint16_t sport, uint16_t dport) {
    return FrameBuilder().ip(src, dst).udp(sport, dport).payload(20);
}

// A client's datagram to a service and the target's answer to it, for many
// clients and client ports: both reach one worker, clients spread over the
// workers, and with `portrel` one client's connections do too.
struct Flow {
    const char *name;
    bool is_tcp;
    const char *vip;
    uint16_t vport;
    const char *target;
    uint16_t tport; // the source port of its answers
    // With portrel the client port joins the key, so one client's connections spread over the
    // workers.
    bool portrel;
};

TEST(Steer, BothDirectionsOfAFlowReachOneWorker) {
    const Flow flows[] = {
        {"tcp", true, "10.0.0.10", 80, "10.1.0.1", 8080, false},
        {"udp portrel", false, "10.0.0.10", 53, "10.1.0.1", 53, true},
        {"any port portrel", true, "10.0.0.11", 9999, "10.1.0.2", 9999, true},
        {"any port udp", false, "10.0.0.11", 5000, "10.1.0.2", 5000, true},
        {"second port", true, "10.0.0.12", 20, "10.1.0.3", 20, false},
        {"on an own address", true, OWN, 8080, "10.1.0.4", 8080, false},
    };
    // Worker counts include ones that are not powers of two.
    for (int workers : {2, 3, 8, 64}) {
        Steer steer(plan(workers));
        for (const Flow &f : flows) {
            SCOPED_TRACE(std::string(f.name) + ", workers " + std::to_string(workers));
            auto frame = f.is_tcp ? tcp : udp;
            std::set<int> seen, of_one_client;
            for (int c = 1; c <= 40; ++c) {
                std::string client = "203.0.113." + std::to_string(c);
                for (uint16_t port : {40000, 40001, 51234, 60001}) {
                    int w = steer(frame(client.c_str(), f.vip, port, f.vport).build());
                    // The target's answer swaps addresses and ports and uses tport as its source,
                    // and it must reach the request's worker.
                    EXPECT_EQ(w, steer(frame(f.target, client.c_str(), f.tport, port).build()));
                    seen.insert(w);
                    if (c == 1) of_one_client.insert(w);
                }
            }
            // With 64 workers and 40 clients this asks for at least min(64, 40) / 2 = 20 distinct
            // workers.
            EXPECT_GE(int(seen.size()), std::min(workers, 40) / 2);
            if (!f.portrel) {
                // Without portrel the key is the client address alone, so one client's four ports
                // share a worker. With 2 or 3 workers, four ports may land on one worker by
                // chance, so the spread is checked only from 8 up.
                EXPECT_EQ(of_one_client.size(), 1u);
            } else if (workers >= 8) {
                EXPECT_GT(of_one_client.size(), 1u);
            }
        }
    }
}

TEST(Steer, NatAnswersReachTheWorkerThatGaveThePort) {
    for (int workers : {2, 5, 64}) {
        Steer steer(plan(workers));
        for (int h = 1; h <= 20; ++h) {
            std::string host = "10.2.0." + std::to_string(h);
            // An inside host's outbound TCP, UDP and echo request go to one worker whatever the
            // protocol or port.
            int w = steer(tcp(host.c_str(), "203.0.113.9", 40000, 443).build());
            EXPECT_EQ(w, steer(udp(host.c_str(), "203.0.113.9", 40000, 53).build()));
            EXPECT_EQ(w,
                      steer(FrameBuilder().ip(host.c_str(), "203.0.113.9").icmp(8, 7, 1).build()));
            // The first port this worker may give out, and the last.
            int first = trv::NAT_PORT_FIRST;
            while (!trv::steer_nat_port_mine(first, w, workers)) ++first;
            int last = 65535;
            while (!trv::steer_nat_port_mine(last, w, workers)) --last;
            for (int port : {first, last}) {
                SCOPED_TRACE("port " + std::to_string(port));
                // Answers to the NAT address on either end of w's port range must reach w; the
                // ICMP reply carries the port as its second argument.
                EXPECT_EQ(w, steer(tcp("203.0.113.9", NAT, 443, uint16_t(port)).build()));
                EXPECT_EQ(w, steer(udp("203.0.113.9", NAT, 53, uint16_t(port)).build()));
                EXPECT_EQ(
                    w,
                    steer(
                        FrameBuilder().ip("203.0.113.9", NAT).icmp(0, uint16_t(port), 1).build()));
            }
        }
        // Below the outside ports, a request rather than an answer, a
        // fragment: the node's own, worker 0.
        EXPECT_EQ(0, steer(tcp("203.0.113.9", NAT, 443, 19999).build()));
        // An echo request (type 8) to the NAT address is not an answer, so it goes to worker 0.
        EXPECT_EQ(0, steer(FrameBuilder().ip("203.0.113.9", NAT).icmp(8, 40001, 1).build()));
        // A first fragment to the NAT address goes to worker 0, even though it carries a UDP
        // header.
        EXPECT_EQ(0, steer(FrameBuilder()
                               .ip("203.0.113.9", NAT)
                               .fragment(0, true)
                               .udp(53, 40001)
                               .payload(40)
                               .build()));
    }
}

TEST(Steer, FragmentsOfADatagramStayTogether) {
    Steer steer(plan(8));
    std::set<int> seen;
    for (int c = 1; c <= 16; ++c) {
        std::string client = "203.0.113." + std::to_string(c);
        const char *cl = client.c_str();
        // To a portrel service and back from its target: the client's
        // address alone, whichever piece.
        int w = steer(FrameBuilder()
                          .ip(cl, "10.0.0.11")
                          .ip_id(7)
                          .fragment(0, true)
                          .udp(4000, 53)
                          .payload(64)
                          .build());
        // Later fragments have no ports, only the protocol, so the key must come from addresses
        // alone.
        EXPECT_EQ(w, steer(FrameBuilder()
                               .ip(cl, "10.0.0.11")
                               .ip_id(7)
                               .fragment(9, true)
                               .protocol(17)
                               .payload(72)
                               .build()));
        EXPECT_EQ(w, steer(FrameBuilder()
                               .ip(cl, "10.0.0.11")
                               .ip_id(7)
                               .fragment(18, false)
                               .protocol(17)
                               .payload(8)
                               .build()));
        // The target's fragments back to the client must also land on the client's worker.
        EXPECT_EQ(w, steer(FrameBuilder()
                               .ip("10.1.0.2", cl)
                               .fragment(0, true)
                               .udp(53, 4000)
                               .payload(64)
                               .build()));
        EXPECT_EQ(w, steer(FrameBuilder()
                               .ip("10.1.0.2", cl)
                               .fragment(9, false)
                               .protocol(17)
                               .payload(8)
                               .build()));
        // Without portrel, the fragments go where the whole datagrams go.
        int whole = steer(tcp(cl, "10.0.0.10", 4000, 80).build());
        // For a service without portrel, a first fragment keys like the whole TCP datagram.
        EXPECT_EQ(whole, steer(FrameBuilder()
                                   .ip(cl, "10.0.0.10")
                                   .fragment(0, true)
                                   .tcp(4000, 80)
                                   .payload(64)
                                   .build()));
        // A later fragment to OWN, whose service has no portrel, keys by client address alone and
        // matches the whole datagram above.
        EXPECT_EQ(
            whole,
            steer(FrameBuilder().ip(cl, OWN).fragment(3, false).protocol(6).payload(8).build()));
        seen.insert(w);
    }
    // 16 clients over 8 workers must reach more than 4 of them.
    EXPECT_GT(seen.size(), 4u);
}

TEST(Steer, TheNodesOwnTrafficGoesToWorkerZero) {
    Steer steer(plan(8));
    // The header announces options, but the frame cut to 14 + 40 bytes no longer holds them.
    FrameBuilder options_beyond = tcp("203.0.113.5", "10.0.0.10", 4000, 80).ip_options(10);
    Bytes cut_options = options_beyond.build();
    cut_options.resize(14 + 40);
    const std::pair<const char *, Bytes> cases[] = {
        {"arp", FrameBuilder().ethertype(0x0806).payload(28).build()},
        {"vlan tag",
         FrameBuilder().ethertype(0x8100).ip("203.0.113.5", "10.0.0.10").tcp(4000, 80).build()},
        {"ipv6", FrameBuilder().ethertype(0x86dd).payload(60).build()},
        {"vrrp", FrameBuilder().ip("192.0.2.3", "224.0.0.18").protocol(112).payload(20).build()},
        {"health check answer", tcp("10.1.0.1", REAL, 8080, 33000).build()},
        {"ping to own", FrameBuilder().ip("203.0.113.5", REAL).icmp(8, 1, 1).build()},
        {"other port of own service address", tcp("203.0.113.5", OWN, 4000, 22).build()},
        {"udp to own service address", udp("203.0.113.5", OWN, 4000, 8080).build()},
        {"options longer than the frame", cut_options},
        {"header length below 20",
         [] {
             Bytes f = tcp("203.0.113.5", "10.0.0.10", 4000, 80).build();
             // 0x44 is version 4 with a header length of 4 words, which is 16 bytes and below the
             // 20-byte minimum.
             f[14] = 0x44;
             return f;
         }()},
        {"ip version 6 in an ipv4 frame",
         [] {
             Bytes f = tcp("203.0.113.5", "10.0.0.10", 4000, 80).build();
             // 0x65 is version 6 with a 5-word header, inside an IPv4 ethertype.
             f[14] = 0x65;
             return f;
         }()},
        {"tcp without its ports",
         [] {
             Bytes f = tcp("203.0.113.5", "10.0.0.10", 4000, 80).build();
             // Only three TCP bytes remain, so the destination port in bytes 2 and 3 is
             // incomplete.
             f.resize(14 + 20 + 3);
             return f;
         }()},
    };
    for (const auto &[name, f] : cases) EXPECT_EQ(0, steer(f)) << name;

    // One worker: always 0, and the program is that answer alone.
    Steer one(plan(1));
    // With one worker the program is a single return of 0.
    ASSERT_EQ(one.frame_prog.size(), 1u);
    EXPECT_EQ(0, one(tcp("203.0.113.5", "10.0.0.10", 4000, 80).build()));
    EXPECT_EQ(0, one(udp("10.1.0.1", "203.0.113.5", 53, 4000).build()));
}

// Every table frame cut at every length, and frames made at random from the
// plan's addresses and ports: the program and the twin agree on each.
TEST(Steer, ProgramAndTwinAgreeOnEveryFrame) {
    // A fixed seed makes the random frames repeatable.
    std::mt19937 rng(20261217);
    // pick returns one of its arguments, chosen by rng modulo their count.
    auto pick = [&](auto &&...choices) {
        const char *all[] = {choices...};
        return all[rng() % sizeof...(choices)];
    };
    for (int workers : {2, 3, 7, 64}) {
        Steer steer(plan(workers));
        std::set<int> answers;
        for (int i = 0; i < 1500; ++i) {
            const char *src = pick("203.0.113.5", "10.1.0.1", "10.1.0.2", "10.1.0.3", "10.1.0.4",
                                   "10.2.0.9", "10.0.0.11");
            const char *dst = pick("10.0.0.10", "10.0.0.11", "10.0.0.12", OWN, REAL, NAT,
                                   "203.0.113.5", "10.1.0.1");
            // The ports are the plan's service ports, the edges 19999, 20000 and 65535, one random
            // port from 20000 to 65535 (20000 + 0..45535), and one fully random port.
            uint16_t ports[] = {80,    53,
                                20,    21,
                                8080,  19999,
                                20000, uint16_t(20000 + rng() % 45536),
                                65535, uint16_t(rng())};
            uint16_t sport = ports[rng() % 10], dport = ports[rng() % 10];
            FrameBuilder b =
                FrameBuilder().ip(src, dst).ip_options(int(rng() % 4 == 0 ? rng() % 11 : 0));
            // Cases: TCP, UDP, an echo reply or request, protocol 112 or 47 with no header, and in
            // two of six a TCP or UDP later fragment at a random offset.
            switch (rng() % 6) {
            case 0:
                b.tcp(sport, dport);
                break;
            case 1:
                b.udp(sport, dport);
                break;
            case 2:
                b.icmp(uint8_t(rng() % 2 ? 0 : 8), dport, 1);
                break;
            case 3:
                b.protocol(int(rng() % 2 ? 112 : 47));
                break;
            default:
                b.protocol(int(rng() % 2 ? 6 : 17)).fragment(int(rng() % 200), rng() % 2);
                break;
            }
            // A third of the frames are also marked as first fragments.
            if (rng() % 3 == 0) b.fragment(0, true);
            Bytes f = b.payload(int(rng() % 30)).build();
            // A quarter of the frames are cut to a random length from 0 to their full size.
            if (rng() % 4 == 0) f.resize(rng() % (f.size() + 1));
            answers.insert(steer.worker(f.data(), f.size()));
        }
        // With 7 or more workers at least 7 distinct answers are needed, so a program that always
        // answers 0 fails.
        EXPECT_GE(int(answers.size()), std::min(workers, 7)); // not all 0
        const Bytes whole[] = {
            tcp("203.0.113.5", "10.0.0.10", 4000, 80).ip_options(3).build(),
            udp("10.1.0.1", "203.0.113.5", 53, 4000).build(),
            tcp("203.0.113.5", NAT, 443, 40001).build(),
            FrameBuilder().ip("203.0.113.9", NAT).icmp(0, 40001, 1).build(),
            FrameBuilder().ip("10.1.0.2", "203.0.113.5").fragment(0, true).udp(53, 4000).build(),
        };
        // Each prefix length from 0 to the whole frame is checked.
        for (const Bytes &f : whole)
            for (size_t n = 0; n <= f.size(); ++n) steer.worker(f.data(), n);
    }
}

// Many services, each on an address of its own with one port, with two
// targets each on addresses of their own, beside a usual set of networks.
STEERPLAN big_plan(int services) {
    STEERPLAN p = plan(16);
    p.services.clear();
    p.targets.clear();
    for (int s = 0; s < services; ++s) {
        char a[32];
        // 250 addresses per third octet, numbered 1 to 250; ports cycle 80 to 82; even-numbered
        // services use portrel.
        snprintf(a, sizeof a, "10.8.%d.%d", s / 250, s % 250 + 1);
        p.services.push_back(service(a, uint16_t(80 + s % 3), 1, s % 2 == 0));
        for (int t = 0; t < 2; ++t) {
            // Targets 2s and 2s+1 belong to service s, which the kernel test relies on when it
            // picks them by index.
            snprintf(a, sizeof a, "10.9.%d.%d", (2 * s + t) / 250, (2 * s + t) % 250 + 1);
            p.targets.push_back(target(a, 8080, 0, s % 2 == 0));
        }
    }
    return p;
}

// steer_build accepts this many services, and one more fails as too large.
constexpr int LARGEST = 188; // services with two targets each

// One address with more services, and one with more targets, than a
// conditional jump can pass over: their tests go behind the others.
STEERPLAN crowded_plan() {
    STEERPLAN p = plan(8);
    for (int i = 0; i < 300; ++i) {
        p.services.push_back(service("10.0.0.99", uint16_t(1000 + i), 1 + i % 2, i % 3 == 0));
        p.targets.push_back(target("10.1.0.99", uint16_t(2000 + i), 0, i % 3 == 0));
    }
    return p;
}

TEST(Steer, TheKernelTakesTheProgramUpToItsLimit) {
    // The socket exists only for the kernel to check the attached filter; a rejection shows its
    // errno.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    for (const STEERPLAN &p : {plan(8), big_plan(LARGEST), crowded_plan()}) {
        Steer steer(p);
        for (const auto *prog : {&steer.frame_prog, &steer.fanout_prog}) {
            // sock_fprog counts instructions in an unsigned short, and its filter pointer is not
            // const.
            sock_fprog f{uint16_t(prog->size()), const_cast<sock_filter *>(prog->data())};
            EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &f, sizeof f), 0)
                << prog->size() << " instructions: " << strerror(errno);
        }
    }
    close(fd);
    // The big plan still steers: each service's clients and the answers of
    // its targets, through the whole search tree of addresses.
    Steer steer(big_plan(LARGEST));
    for (const trv::STEERSERVICE &s : steer.plan.services) {
        // The service's index gives its two targets, 2n and 2n+1, as big_plan lays them out.
        size_t n = size_t(&s - steer.plan.services.data());
        std::string vip = trv::test::ip_text(Bytes(s.addr.b, s.addr.b + 4), 0);
        for (const trv::STEERTARGET *g :
             {&steer.plan.targets[2 * n], &steer.plan.targets[2 * n + 1]}) {
            std::string t = trv::test::ip_text(Bytes(g->addr.b, g->addr.b + 4), 0);
            for (uint16_t port : {4000, 4001}) {
                int w = steer(tcp("203.0.113.5", vip.c_str(), port, ntohs(s.port)).build());
                EXPECT_EQ(w, steer(tcp(t.c_str(), "203.0.113.5", 8080, port).build())) << vip;
                // The same target answering an own address goes to worker 0, like a health check
                // answer.
                EXPECT_EQ(0, steer(tcp(t.c_str(), REAL, 8080, port).build()));
            }
        }
    }

    Steer crowded(crowded_plan());
    // These are the first, second, middle and last of the crowd; odd ones have protocol 2 and use
    // UDP.
    for (int i : {0, 1, 150, 299}) {
        auto frame = i % 2 ? udp : tcp;
        for (uint16_t port : {4000, 4001}) {
            int w = crowded(frame("203.0.113.5", "10.0.0.99", port, uint16_t(1000 + i)).build());
            EXPECT_EQ(w,
                      crowded(frame("10.1.0.99", "203.0.113.5", uint16_t(2000 + i), port).build()));
            // With i % 3 != 0 the service lacks portrel, so its key matches that of the
            // non-portrel service at 10.0.0.10.
            if (i % 3 != 0) { // by the client's address, as any service without portrel
                EXPECT_EQ(w, crowded(tcp("203.0.113.5", "10.0.0.10", port, 80).build()));
            }
        }
    }
    EXPECT_EQ(0, crowded(tcp("203.0.113.5", OWN, 4000, 22).build())); // after the crowd

    std::vector<sock_filter> prog;
    std::string why;
    // A plan one service over the limit fails with "too large" and leaves prog empty.
    EXPECT_FALSE(trv::steer_build(big_plan(LARGEST + 1), prog, why));
    EXPECT_NE(why.find("too large"), std::string::npos) << why;
    EXPECT_TRUE(prog.empty());
    // 65 workers are rejected, and why names the count.
    STEERPLAN many = plan(65);
    EXPECT_FALSE(trv::steer_build(many, prog, why));
    EXPECT_NE(why.find("65 workers"), std::string::npos) << why;
}

// Servers that share a target key their flows by address unless all of
// them use `portrel`; registered items count, enabled or not.
TEST(Steer, PlanFromTheConfiguration) {
    auto c = std::make_unique<trv::CONFIG>();
    auto network = [&](int n, const char *virt, const char *real, int nat) {
        trv::NETWORK &net = c->networks[n];
        net.registered = 1;
        net.virt = ip4(virt);
        net.real = ip4(real);
        net.nat = nat;
    };
    // Network 2's virtual address is the NAT address with nat set, so it becomes the only outside
    // address. Network 3 is left unregistered, so own holds the four addresses of networks 1 and
    // 2.
    network(1, "10.0.0.1", "10.0.0.2", 0);
    network(2, NAT, "198.51.100.2", 2);
    c->networks[3].virt = ip4("10.3.0.1"); // not registered
    auto server = [&](int n, const char *addr, uint16_t port, int protocol, int portrel,
                      std::vector<int> targets, std::vector<int> backups = {}) {
        trv::SERVER &s = c->servers[n];
        s.registered = 1;
        s.ipaddr = ip4(addr);
        s.port = htons(port);
        s.protocol = protocol;
        s.portrel = portrel;
        for (int t : targets) s.targets[s.ntargets++] = t;
        for (int t : backups) s.backups[s.nbackups++] = t;
    };
    // Server 1 uses portrel but shares target 1 with server 2, which does not, so both lose it.
    // Server 3 keeps it for target 3 and backup 4. Server 4 is later unregistered, which drops
    // target 5.
    server(1, "10.0.0.10", 80, 1, 1, {1});
    server(2, "10.0.0.20", 443, 1, 0, {1, 2});
    server(3, "10.0.0.30", 53, 2, 1, {3}, {4});
    server(4, "10.0.0.40", 80, 0, 0, {5});
    c->servers[4].registered = 0;
    c->servers[3].enabled = 1;
    // Index 0 is unused, because targets are numbered from 1.
    const char *addrs[] = {"",         "10.1.0.1", "10.1.0.2", "10.1.0.3",
                           "10.1.0.4", "10.1.0.5", "10.1.0.6"};
    for (int n = 1; n <= 6; ++n) {
        c->targets[n].registered = 1;
        c->targets[n].ipaddr = ip4(addrs[n]);
    }

    STEERPLAN p;
    std::string why;
    ASSERT_TRUE(trv::steer_plan(*c, p, why)) << why;
    ASSERT_EQ(p.services.size(), 3u);
    EXPECT_FALSE(p.services[0].portrel); // shares target 1 with server 2
    EXPECT_FALSE(p.services[1].portrel);
    EXPECT_TRUE(p.services[2].portrel);
    ASSERT_EQ(p.targets.size(), 4u); // 5 has no registered server, 6 none at all
    EXPECT_FALSE(p.targets[0].portrel);
    EXPECT_FALSE(p.targets[1].portrel);
    EXPECT_TRUE(p.targets[2].portrel);
    EXPECT_TRUE(p.targets[3].portrel); // a backup
    ASSERT_EQ(p.nat_outside.size(), 1u);
    EXPECT_EQ(p.nat_outside[0], ip4(NAT));
    EXPECT_EQ(p.own.size(), 4u);

    // Through either server, the shared target's answers find the session.
    p.workers = 8;
    Steer steer(p);
    for (uint16_t port : {4000, 4001, 4002, 4003}) {
        // Answers from the shared target, sent from each server's port, must reach the worker of
        // that server's client.
        for (auto [vip, vport] : {std::pair{"10.0.0.10", 80}, {"10.0.0.20", 443}})
            EXPECT_EQ(steer(tcp("203.0.113.5", vip, port, uint16_t(vport)).build()),
                      steer(tcp("10.1.0.1", "203.0.113.5", uint16_t(vport), port).build()));
        EXPECT_EQ(steer(udp("203.0.113.5", "10.0.0.30", port, 53).build()),
                  steer(udp("10.1.0.4", "203.0.113.5", 53, port).build()));
    }

    server(5, "255.255.255.255", 0, 0, 0, {6});
    EXPECT_FALSE(trv::steer_plan(*c, p, why));
    EXPECT_NE(why.find("server 5 balances links"), std::string::npos) << why;
}

} // namespace
