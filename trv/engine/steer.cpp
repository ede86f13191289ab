#include "trv/engine/steer.hpp"

#include "trv/common/byteorder.hpp"
#include "trv/config/records_types.hpp"
#include "trv/engine/nat_types.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <map>
#include <numeric>
#include <tuple>
#include <type_traits>

namespace trv {

namespace {

constexpr int ETH_LEN = 14, IP_MIN = 20;
constexpr uint32_t IPV4 = 0x0800, VRRP = 112, ICMP = 1, TCP = 6, UDP = 17;

// What the prologue leaves in the scratch cells for the rules. The transport
// class: 0 neither TCP nor UDP, 1 TCP, 2 UDP (as a server's `protocol`), 3 a
// TCP or UDP fragment. The ports, alone and with the class in bits 16-17,
// are NONE without ports and FRAGMARK for a fragment: values that no
// service or target port equals.
constexpr uint32_t PC_TCP = 1, PC_UDP = 2, PC_FRAG = 3;
constexpr uint32_t NONE = 0xffffffffu, FRAGMARK = PC_FRAG << 16;
enum Cell : uint32_t { M_L4, M_PROTO, M_CLASS16, M_PC, M_SP, M_DP, M_SPP, M_DPP, M_NATPORT };

// An odd multiplier folds the port into the address; the rest is a 32-bit
// finalizer, a few multiplies and shifts that classic BPF has.
constexpr uint32_t PORT_MIX = 0x9e3779b1u, MIX1 = 0x85ebca6bu, MIX2 = 0xc2b2ae35u;

uint32_t host32(const IP4ADDR &a) {
    return get32(a.b);
}

uint32_t host16(be16 port) {
    return ntohs(port);
}

bool fits(int32_t protocol, uint32_t pc) {
    return protocol == 0 ? pc == PC_TCP || pc == PC_UDP : static_cast<uint32_t>(protocol) == pc;
}

int key_worker(const STEERPLAN &p, uint32_t addr, bool with_port, uint32_t port) {
    return static_cast<int>(steer_hash(addr, with_port, port, p.seed) %
                            static_cast<uint32_t>(p.workers));
}

// The services' and targets' first match, in the order the program tests
// them: any-port services before the one of the port, targets of the port
// before those registered by address alone.
const STEERSERVICE *service_for(const STEERPLAN &p, uint32_t dst, uint32_t pc, uint32_t dport) {
    for (const STEERSERVICE &s : p.services)
        if (host32(s.addr) == dst && s.port == 0 && fits(s.protocol, pc)) return &s;
    for (const STEERSERVICE &s : p.services)
        if (host32(s.addr) == dst && s.port != 0 && fits(s.protocol, pc) &&
            (host16(s.port) == dport || (s.port2 != 0 && host16(s.port2) == dport)))
            return &s;
    return nullptr;
}

const STEERTARGET *target_for(const STEERPLAN &p, uint32_t src, uint32_t pc, uint32_t sport) {
    for (const STEERTARGET &g : p.targets)
        if (host32(g.addr) == src && g.port != 0 && fits(g.protocol, pc) && host16(g.port) == sport)
            return &g;
    for (const STEERTARGET &g : p.targets)
        if (host32(g.addr) == src && g.port == 0 && fits(g.protocol, pc)) return &g;
    return nullptr;
}

template <class T>
bool holds(const std::vector<T> &items, uint32_t addr) {
    return std::any_of(items.begin(), items.end(), [&](const T &x) {
        if constexpr (std::is_same_v<T, IP4ADDR>)
            return host32(x) == addr;
        else
            return host32(x.addr) == addr;
    });
}

// --- the assembler ----------------------------------------------------------

// Instructions with symbolic jumps; a MARK places a label. Conditional jumps
// reach 255 instructions, so every one of them stays inside its block and
// anything further goes through an unconditional jump.
constexpr uint16_t MARK = 0xffff;
constexpr int NEXT = -1;

struct Ins {
    uint16_t code;
    uint32_t k;
    int jt, jf; // labels; NEXT for the following instruction. BPF_JA: jt.
};
using Code = std::vector<Ins>;

int length_of(const Code &c) {
    return static_cast<int>(
        std::count_if(c.begin(), c.end(), [](const Ins &i) { return i.code != MARK; }));
}

struct Asm {
    Code &c;
    int &labels;

    int label() { return labels++; }
    void at(int l) { c.push_back({MARK, static_cast<uint32_t>(l), NEXT, NEXT}); }
    void op(uint16_t code, uint32_t k = 0) { c.push_back({code, k, NEXT, NEXT}); }
    void jeq(uint32_t k, int jt, int jf) { c.push_back({BPF_JMP | BPF_JEQ | BPF_K, k, jt, jf}); }
    void jge(uint32_t k, int jt, int jf) { c.push_back({BPF_JMP | BPF_JGE | BPF_K, k, jt, jf}); }
    void jge_x(int jt, int jf) { c.push_back({BPF_JMP | BPF_JGE | BPF_X, 0, jt, jf}); }
    void ja(int l) { c.push_back({BPF_JMP | BPF_JA, 0, l, NEXT}); }
    void ld(Cell m) { op(BPF_LD | BPF_MEM, m); }
    void ldx(Cell m) { op(BPF_LDX | BPF_MEM, m); }
    void st(Cell m) { op(BPF_ST, m); }
    void ldi(uint32_t k) { op(BPF_LD | BPF_IMM, k); }
    void ret0() { op(BPF_RET | BPF_K, 0); }
    void append(const Code &block) { c.insert(c.end(), block.begin(), block.end()); }
};

bool resolve(const Code &c, int labels, std::vector<sock_filter> &out, std::string &why) {
    std::vector<int> place(static_cast<size_t>(labels), -1);
    int n = 0;
    for (const Ins &i : c)
        if (i.code == MARK)
            place[i.k] = n;
        else
            ++n;
    out.clear();
    out.reserve(static_cast<size_t>(n));
    for (const Ins &i : c) {
        if (i.code == MARK) continue;
        int here = static_cast<int>(out.size()) + 1;
        auto offset = [&](int l) { return l == NEXT ? 0 : place[static_cast<size_t>(l)] - here; };
        sock_filter f{i.code, 0, 0, i.k};
        if (i.code == (BPF_JMP | BPF_JA)) {
            int k = offset(i.jt);
            if (k < 0) {
                out.clear();
                why = "steering program: a jump backwards";
                return false;
            }
            f.k = static_cast<uint32_t>(k);
        } else if (BPF_CLASS(i.code) == BPF_JMP) {
            int jt = offset(i.jt), jf = offset(i.jf);
            if (jt < 0 || jt > 255 || jf < 0 || jf > 255) {
                out.clear();
                why = "steering program: a conditional jump out of reach";
                return false;
            }
            f.jt = static_cast<uint8_t>(jt);
            f.jf = static_cast<uint8_t>(jf);
        }
        out.push_back(f);
    }
    return true;
}

// --- the program --------------------------------------------------------------

struct DSTADDR {
    bool nat = false, own = false;
    std::vector<const STEERSERVICE *> services;
};

struct Builder {
    const STEERPLAN &p;
    uint32_t b; // where the IP header starts
    int labels = 0;
    int ret0 = labels++, dispatch = labels++, rule4 = labels++, key_src = labels++,
        key_src_port = labels++, key_dst = labels++, key_dst_port = labels++, hash = labels++;

    Asm on(Code &c) { return Asm{c, labels}; }

    void prologue(Code &c) {
        Asm a = on(c);
        int early = a.label(), frag = a.label(), tcp = a.label(), udp = a.label(),
            ports = a.label(), frag_ports = a.label();
        a.op(BPF_LD | BPF_W | BPF_LEN);
        a.jge(b + IP_MIN, NEXT, early);
        a.op(BPF_LD | BPF_H | BPF_ABS, p.view == SteerView::FRAME
                                           ? 12u
                                           : static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PROTOCOL));
        a.jeq(IPV4, NEXT, early);
        a.op(BPF_LD | BPF_B | BPF_ABS, b);
        a.op(BPF_ALU | BPF_AND | BPF_K, 0xf0);
        a.jeq(0x40, NEXT, early);
        a.op(BPF_LDX | BPF_B | BPF_MSH, b); // X = the header's length
        a.op(BPF_MISC | BPF_TXA);
        a.jge(IP_MIN, NEXT, early);
        a.op(BPF_ALU | BPF_ADD | BPF_K, b);
        a.op(BPF_MISC | BPF_TAX); // X = the transport header's offset
        a.op(BPF_LD | BPF_W | BPF_LEN);
        a.jge_x(NEXT, early); // options and all in the frame
        a.op(BPF_LD | BPF_B | BPF_ABS, b + 9);
        int go = a.label();
        a.jeq(VRRP, early, go);
        // The kernel's check of the scratch cells carries what is stored
        // where a return is jumped to into the instruction after it: a
        // return jumped to before any cell is filled stays before them all.
        a.at(early);
        a.ret0();
        a.at(go);
        a.st(M_PROTO);
        a.op(BPF_MISC | BPF_TXA);
        a.st(M_L4);
        a.ldi(0);
        a.st(M_NATPORT);
        a.st(M_PC);
        a.ldi(NONE);
        for (Cell m : {M_SP, M_DP, M_SPP, M_DPP}) a.st(m);
        a.op(BPF_LD | BPF_H | BPF_ABS, b + 6);
        a.op(BPF_ALU | BPF_AND | BPF_K, 0x3fff); // more fragments, offset
        a.jeq(0, NEXT, frag);
        a.ld(M_PROTO);
        a.jeq(TCP, tcp, NEXT);
        a.jeq(UDP, udp, NEXT);
        a.jeq(ICMP, NEXT, dispatch);
        // An echo reply's identifier is the outside port of a translated ping.
        a.ld(M_L4);
        a.op(BPF_ALU | BPF_ADD | BPF_K, 8);
        a.op(BPF_MISC | BPF_TAX);
        a.op(BPF_LD | BPF_W | BPF_LEN);
        a.jge_x(NEXT, dispatch);
        a.ldx(M_L4);
        a.op(BPF_LD | BPF_B | BPF_IND, 0);
        a.jeq(0, NEXT, dispatch);
        a.op(BPF_LD | BPF_H | BPF_IND, 4);
        a.st(M_NATPORT);
        a.ja(dispatch);
        a.at(tcp);
        a.ldi(PC_TCP);
        a.st(M_PC);
        a.ldi(PC_TCP << 16);
        a.st(M_CLASS16);
        a.ja(ports);
        a.at(udp);
        a.ldi(PC_UDP);
        a.st(M_PC);
        a.ldi(PC_UDP << 16);
        a.st(M_CLASS16);
        a.at(ports);
        a.ld(M_L4);
        a.op(BPF_ALU | BPF_ADD | BPF_K, 4);
        a.op(BPF_MISC | BPF_TAX);
        a.op(BPF_LD | BPF_W | BPF_LEN);
        a.jge_x(NEXT, ret0); // the engine drops it as short
        for (auto [at, alone, with_class] : {std::tuple{0u, M_SP, M_SPP}, {2u, M_DP, M_DPP}}) {
            a.ldx(M_L4);
            a.op(BPF_LD | BPF_H | BPF_IND, at);
            a.st(alone);
            if (at == 2) a.st(M_NATPORT);
            a.ldx(M_CLASS16);
            a.op(BPF_ALU | BPF_OR | BPF_X);
            a.st(with_class);
        }
        a.ja(dispatch);
        a.at(frag);
        a.ld(M_PROTO);
        a.jeq(TCP, frag_ports, NEXT);
        a.jeq(UDP, NEXT, dispatch);
        a.at(frag_ports);
        a.ldi(PC_FRAG);
        a.st(M_PC);
        a.ldi(FRAGMARK);
        for (Cell m : {M_SP, M_DP, M_SPP, M_DPP}) a.st(m);
        a.ja(dispatch);
        a.at(ret0);
        a.ret0();
    }

    // One way to match: a transport class (as a server's `protocol`), the
    // ports (none: any port), and where a match goes.
    struct Entry {
        int32_t protocol;
        std::vector<uint32_t> ports;
        int to;
    };

    static constexpr int RETURN_0 = -2; // an exit: return worker 0 here

    // The tests of the entries in order, behind the test that sends a
    // fragment to `frag`; `exit` when none matches. The cells: the transport
    // class (pc), the port for either class (alone) or for one (with the
    // class); the fragment test reads whichever the first entry needs. The
    // tests reach the key blocks through jumps placed among them, so that
    // an address with hundreds of ports still has every conditional jump
    // within reach.
    static void match(Asm &a, const std::vector<Entry> &entries, Cell pc, Cell alone,
                      Cell with_class, int frag, int exit) {
        std::vector<std::pair<int, int>> bridges; // key block, the jump to it here
        auto to = [&](int key) {
            for (auto [k, l] : bridges)
                if (k == key) return l;
            bridges.emplace_back(key, a.label());
            return bridges.back().second;
        };
        auto place_bridges = [&] {
            for (auto [k, l] : bridges) {
                a.at(l);
                a.ja(k);
            }
            bridges.clear();
        };
        auto cell = [&](const Entry &e) {
            return e.ports.empty() ? pc : e.protocol == 0 ? alone : with_class;
        };
        Cell loaded = entries.empty() ? pc : cell(entries.front());
        a.ld(loaded);
        a.jeq(loaded == pc ? PC_FRAG : FRAGMARK, to(frag), NEXT);
        int tests = 0;
        for (const Entry &e : entries) {
            if (e.protocol != 0 && e.protocol != 1 && e.protocol != 2) continue; // fits nothing
            if (tests > 120) {
                int on = a.label();
                a.ja(on);
                place_bridges();
                a.at(on);
                tests = 0;
            }
            if (loaded != cell(e)) a.ld(cell(e));
            loaded = cell(e);
            if (e.ports.empty()) {
                if (e.protocol != 2) a.jeq(PC_TCP, to(e.to), NEXT);
                if (e.protocol != 1) a.jeq(PC_UDP, to(e.to), NEXT);
            }
            for (uint32_t port : e.ports)
                a.jeq(e.protocol == 0 ? port : static_cast<uint32_t>(e.protocol) << 16 | port,
                      to(e.to), NEXT);
            tests += 2 + static_cast<int>(e.ports.size());
        }
        if (exit == RETURN_0)
            a.ret0();
        else
            a.ja(exit);
        place_bridges();
    }

    // To a destination address: a NAT answer, a service's, or the node's.
    Code dst_block(const DSTADDR &d) {
        Code c;
        Asm a = on(c);
        if (d.nat) {
            int not_nat = a.label();
            a.ld(M_NATPORT);
            a.jge(NAT_PORT_FIRST, NEXT, not_nat);
            a.op(BPF_ALU | BPF_MOD | BPF_K, static_cast<uint32_t>(p.workers));
            a.op(BPF_RET | BPF_A);
            a.at(not_nat);
        }
        if (d.services.empty()) {
            a.ret0();
            return c;
        }
        std::vector<Entry> entries;
        for (bool any_port : {true, false})
            for (const STEERSERVICE *s : d.services) {
                if ((s->port == 0) != any_port) continue;
                std::vector<uint32_t> ports;
                if (!any_port) ports.push_back(host16(s->port));
                if (!any_port && s->port2 != 0) ports.push_back(host16(s->port2));
                entries.push_back({s->protocol, ports, s->portrel ? key_src_port : key_src});
            }
        match(a, entries, M_PC, M_DP, M_DPP, key_src, d.nat || d.own ? RETURN_0 : rule4);
        return c;
    }

    // From a source address that targets answer from.
    Code src_block(const std::vector<const STEERTARGET *> &targets) {
        Code c;
        Asm a = on(c);
        // Registered by address alone for either protocol and first: every
        // datagram from that address and its fragments go by the client's
        // address.
        bool by_port = std::any_of(targets.begin(), targets.end(),
                                   [](const STEERTARGET *g) { return g->port != 0; });
        if (!by_port && targets.front()->protocol == 0 && !targets.front()->portrel) {
            a.ja(key_dst);
            return c;
        }
        std::vector<Entry> entries;
        for (bool with_port : {true, false})
            for (const STEERTARGET *g : targets) {
                if ((g->port != 0) != with_port) continue;
                std::vector<uint32_t> ports;
                if (with_port) ports.push_back(host16(g->port));
                entries.push_back({g->protocol, ports, g->portrel ? key_dst_port : key_dst});
            }
        match(a, entries, M_PC, M_SP, M_SPP, key_dst, key_src);
        return c;
    }

    // The address tests: a search tree on the sorted addresses down to runs
    // of a few, each test with its block behind it or, when the block is
    // longer than a conditional jump reaches, after all tests. A frame so
    // passes a dozen or two tests rather than one per address.
    using Blocks = std::vector<std::pair<uint32_t, Code>>;
    static constexpr size_t RUN = 8;

    void tree(Asm &a, const Blocks &blocks, size_t lo, size_t hi, int end,
              std::vector<std::pair<int, const Code *>> &later) {
        if (hi - lo > RUN) {
            size_t mid = lo + (hi - lo) / 2;
            int upper = a.label(), lower = a.label();
            a.jge(blocks[mid].first, upper, NEXT);
            a.ja(lower);
            a.at(upper);
            tree(a, blocks, mid, hi, end, later);
            a.at(lower);
            tree(a, blocks, lo, mid, end, later);
            return;
        }
        for (size_t i = lo; i < hi; ++i) {
            const auto &[addr, block] = blocks[i];
            int skip = a.label();
            a.jeq(addr, NEXT, skip);
            if (length_of(block) <= 255) {
                a.append(block);
            } else {
                int l = a.label();
                a.ja(l);
                later.emplace_back(l, &block);
            }
            a.at(skip);
        }
        if (lo != 0 || !later.empty()) a.ja(end); // the lowest run comes last
    }

    // `end` follows the tests unless blocks had to go behind them.
    void chain(Code &c, const Blocks &blocks, int end) {
        Asm a = on(c);
        std::vector<std::pair<int, const Code *>> later;
        tree(a, blocks, 0, blocks.size(), end, later);
        for (const auto &[l, block] : later) {
            a.at(l);
            a.append(*block);
        }
    }

    void keys(Code &c) {
        Asm a = on(c);
        a.at(key_src);
        a.op(BPF_LD | BPF_W | BPF_ABS, b + 12);
        a.ja(hash);
        a.at(key_dst);
        a.op(BPF_LD | BPF_W | BPF_ABS, b + 16);
        a.ja(hash);
        for (auto [l, port, addr] :
             {std::tuple{key_dst_port, M_DP, 16u}, {key_src_port, M_SP, 12u}}) {
            a.at(l);
            a.ld(port);
            a.op(BPF_ALU | BPF_MUL | BPF_K, PORT_MIX);
            a.op(BPF_MISC | BPF_TAX);
            a.op(BPF_LD | BPF_W | BPF_ABS, b + addr);
            a.op(BPF_ALU | BPF_XOR | BPF_X);
            if (l == key_dst_port) a.ja(hash);
        }
        a.at(hash);
        a.op(BPF_ALU | BPF_XOR | BPF_K, p.seed);
        for (auto [shift, mul] : {std::pair{16u, MIX1}, {13u, MIX2}, {16u, 0u}}) {
            a.op(BPF_MISC | BPF_TAX);
            a.op(BPF_ALU | BPF_RSH | BPF_K, shift);
            a.op(BPF_ALU | BPF_XOR | BPF_X);
            if (mul) a.op(BPF_ALU | BPF_MUL | BPF_K, mul);
        }
        a.op(BPF_ALU | BPF_MOD | BPF_K, static_cast<uint32_t>(p.workers));
        a.op(BPF_RET | BPF_A);
    }

    Code build(int &dst_addresses, int &src_addresses) {
        std::map<uint32_t, DSTADDR> dst;
        for (const IP4ADDR &x : p.nat_outside) dst[host32(x)].nat = true;
        for (const IP4ADDR &x : p.own) dst[host32(x)].own = true;
        for (const STEERSERVICE &s : p.services) dst[host32(s.addr)].services.push_back(&s);
        std::map<uint32_t, std::vector<const STEERTARGET *>> src;
        for (const STEERTARGET &g : p.targets) src[host32(g.addr)].push_back(&g);
        dst_addresses = static_cast<int>(dst.size());
        src_addresses = static_cast<int>(src.size());

        Code c;
        Asm a = on(c);
        prologue(c);
        a.at(dispatch);
        a.op(BPF_LD | BPF_W | BPF_ABS, b + 16);
        Blocks blocks;
        for (const auto &[addr, d] : dst) blocks.emplace_back(addr, dst_block(d));
        chain(c, blocks, rule4);
        a.at(rule4);
        if (!src.empty()) {
            int has_ports = a.label();
            a.ld(M_PC);
            a.jeq(0, NEXT, has_ports);
            a.ja(key_src);
            a.at(has_ports);
            a.op(BPF_LD | BPF_W | BPF_ABS, b + 12);
            blocks.clear();
            for (const auto &[addr, targets] : src) blocks.emplace_back(addr, src_block(targets));
            chain(c, blocks, key_src);
        }
        keys(c);
        return c;
    }
};

} // namespace

uint32_t steer_hash(uint32_t addr, bool with_port, uint32_t port, uint32_t seed) {
    uint32_t h = addr;
    if (with_port) h ^= port * PORT_MIX;
    h ^= seed;
    h ^= h >> 16;
    h *= MIX1;
    h ^= h >> 13;
    h *= MIX2;
    h ^= h >> 16;
    return h;
}

bool steer_build(const STEERPLAN &plan, std::vector<sock_filter> &program, std::string &why) {
    program.clear();
    if (plan.workers < 1 || plan.workers > STEER_MAX_WORKERS) {
        why = "steering: " + std::to_string(plan.workers) + " workers, not 1 to " +
              std::to_string(STEER_MAX_WORKERS);
        return false;
    }
    if (plan.workers == 1) {
        program.push_back(sock_filter{BPF_RET | BPF_K, 0, 0, 0});
        return true;
    }
    Builder b{plan, plan.view == SteerView::FRAME ? static_cast<uint32_t>(ETH_LEN) : 0u};
    int dst = 0, src = 0;
    Code c = b.build(dst, src);
    int n = length_of(c);
    if (n > BPF_MAXINSNS) {
        char text[240];
        snprintf(text, sizeof text,
                 "steering program too large: %d instructions, at most %d (%zu services and %zu "
                 "own or NAT addresses on %d addresses, %zu targets on %d addresses)",
                 n, BPF_MAXINSNS, plan.services.size(), plan.own.size() + plan.nat_outside.size(),
                 dst, plan.targets.size(), src);
        why = text;
        return false;
    }
    return resolve(c, b.labels, program, why);
}

int steer_worker(const STEERPLAN &p, const unsigned char *f, int length) {
    if (p.workers <= 1) return 0;
    if (length < ETH_LEN + IP_MIN || get16(f + 12) != IPV4) return 0;
    const unsigned char *ip = f + ETH_LEN;
    int ihl = (ip[0] & 0x0f) * 4;
    if ((ip[0] & 0xf0) != 0x40 || ihl < IP_MIN || length < ETH_LEN + ihl) return 0;
    uint32_t proto = ip[9];
    if (proto == VRRP) return 0;
    int l4 = ETH_LEN + ihl;
    uint32_t pc = 0, sport = NONE, dport = NONE, natport = 0;
    bool transport = proto == TCP || proto == UDP;
    if ((get16(ip + 6) & 0x3fff) != 0) {
        if (transport) pc = PC_FRAG;
    } else if (transport) {
        if (length < l4 + 4) return 0;
        pc = proto == TCP ? PC_TCP : PC_UDP;
        sport = get16(f + l4);
        dport = natport = get16(f + l4 + 2);
    } else if (proto == ICMP && length >= l4 + 8 && f[l4] == 0) {
        natport = get16(f + l4 + 4);
    }
    uint32_t src = get32(ip + 12), dst = get32(ip + 16);

    bool nat = holds(p.nat_outside, dst);
    if (nat && natport >= static_cast<uint32_t>(NAT_PORT_FIRST))
        return steer_nat_port_owner(static_cast<int>(natport), p.workers);
    if (holds(p.services, dst)) {
        if (pc == PC_FRAG) return key_worker(p, src, false, 0);
        if (const STEERSERVICE *s = service_for(p, dst, pc, dport))
            return key_worker(p, src, s->portrel, sport);
    }
    if (nat || holds(p.own, dst)) return 0;
    if (pc != 0 && holds(p.targets, src)) {
        if (pc == PC_FRAG) return key_worker(p, dst, false, 0);
        if (const STEERTARGET *g = target_for(p, src, pc, sport))
            return key_worker(p, dst, g->portrel, dport);
    }
    return key_worker(p, src, false, 0);
}

// Servers and the targets they name fall into groups that share targets.
// Only a group whose servers all use `portrel` keys its flows by port: a
// target's answer must reach the worker of its client's session whichever
// server that session came through, and the client's address alone is a key
// that every server of the group can use.
bool steer_plan(const CONFIG &c, STEERPLAN &plan, std::string &why) {
    plan.services.clear();
    plan.targets.clear();
    plan.nat_outside.clear();
    plan.own.clear();
    constexpr int T0 = MAX_SERVERS; // target n is node T0 + n
    std::vector<int> up(MAX_SERVERS + MAX_TARGETS + 1);
    std::iota(up.begin(), up.end(), 0);
    auto root = [&](int x) {
        while (up[static_cast<size_t>(x)] != x) x = up[static_cast<size_t>(x)];
        return x;
    };
    std::vector<bool> named(MAX_TARGETS + 1), by_port(MAX_SERVERS + MAX_TARGETS + 1, true);
    for (int s = 1; s <= MAX_SERVERS; ++s) {
        const SERVER &srv = c.servers[s];
        if (!srv.registered) continue;
        if (srv.ipaddr.is_any()) {
            why = "server " + std::to_string(s) +
                  " balances links: its answers come from any address";
            return false;
        }
        for (auto [list, count] :
             {std::pair{srv.targets, srv.ntargets}, {srv.backups, srv.nbackups}})
            for (int i = 0; i < std::min(count, MAX_SERVER_TARGETS); ++i) {
                int n = list[i];
                if (n < 1 || n > MAX_TARGETS || !c.targets[n].registered) continue;
                named[static_cast<size_t>(n)] = true;
                up[static_cast<size_t>(root(T0 + n))] = root(s);
            }
    }
    for (int s = 1; s <= MAX_SERVERS; ++s)
        if (c.servers[s].registered && !c.servers[s].portrel)
            by_port[static_cast<size_t>(root(s))] = false;
    for (int s = 1; s <= MAX_SERVERS; ++s) {
        const SERVER &srv = c.servers[s];
        if (!srv.registered) continue;
        plan.services.push_back({srv.ipaddr, srv.port, srv.port2, srv.protocol,
                                 static_cast<bool>(by_port[static_cast<size_t>(root(s))])});
    }
    for (int n = 1; n <= MAX_TARGETS; ++n) {
        const TARGET &g = c.targets[n];
        if (!g.registered || !named[static_cast<size_t>(n)]) continue;
        plan.targets.push_back({g.ipaddr, g.port, g.protocol,
                                static_cast<bool>(by_port[static_cast<size_t>(root(T0 + n))])});
    }
    for (int n = 1; n <= MAX_NETWORKS; ++n) {
        const NETWORK &net = c.networks[n];
        if (!net.registered) continue;
        if (net.nat == 2 && !net.virt.is_zero()) plan.nat_outside.push_back(net.virt);
        for (const IP4ADDR &a : {net.virt, net.real})
            if (!a.is_zero()) plan.own.push_back(a);
    }
    return true;
}

} // namespace trv
