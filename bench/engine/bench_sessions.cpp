// The session table at the sizes a busy balancer reaches: lookups of random
// existing clients and inserts of new ones into a table of 1 and 10 million
// sessions, and the memory a session keeps resident. Lookups among clients
// that a sender chose to share one bucket under a plain sum of address and
// port cost what lookups among random ones cost: the buckets are keyed.
//
// Clients are distinct random-looking 32-bit addresses, so that the first
// address byte (which the bucket hash drops) varies and the chains come out
// as long as real traffic makes them. The daemon's clock is left standing:
// the scan step that every call runs finds each session alive.
#include "fixture.hpp"
#include "trv/engine/sessions.hpp"
#include "trv/process/trv.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// A bijection on 32 bits (multiplications by odd numbers and xor-shifts):
// distinct i give distinct clients.
trv::IP4ADDR client(uint32_t i) {
    uint32_t x = i * 0x9e3779b1u;
    x ^= x >> 15;
    x *= 0x2c1b3c6du;
    x ^= x >> 12;
    trv::IP4ADDR a;
    memcpy(a.b, &x, 4);
    return a;
}

long vm_rss_kib() {
    FILE *f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
    fclose(f);
    return kib;
}

// The resident bytes of the bucket array.
size_t buckets_resident(const trv::SESSIONTABLE &st) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t bytes = size_t{trv::STSIZE} * sizeof(trv::STREF);
    std::vector<unsigned char> in(bytes / page);
    if (mincore(st.buckets, bytes, in.data()) != 0) return 0;
    size_t n = 0;
    for (unsigned char c : in) n += c & 1;
    return n * page;
}

constexpr int SERVER = 1, TARGET = 1;

// A table filled once per size and shared by the benchmarks of that size:
// filling 10 million sessions takes seconds, and lookups leave the table as
// they found it. Inserts add clients after the prefilled ones.
struct Filled {
    explicit Filled(uint32_t n) : size(n) {
        trv::st_create(d.t(), st);
        long before = vm_rss_kib();
        for (uint32_t i = 0; i < n; ++i) trv::st_insert(d.t(), st, client(i), 0, SERVER, TARGET, 0);
        long after = vm_rss_kib();
        bucket_bytes = static_cast<double>(buckets_resident(st));
        rss_delta = static_cast<double>(after - before) * 1024.0;
        next = n;
    }
    trv::test::Daemon d;
    trv::SESSIONTABLE st;
    uint32_t size;
    uint32_t next;
    double rss_delta = 0, bucket_bytes = 0;
};

Filled &filled(uint32_t n) {
    static std::map<uint32_t, std::unique_ptr<Filled>> tables;
    auto &p = tables[n];
    if (!p) p = std::make_unique<Filled>(n);
    return *p;
}

// What filling the fresh table made resident, bucket pages apart: the heads
// are one mapping of 2^24 that fills page by page as buckets are first
// written, whatever the session count, while the rest grows per session.
// `sessions` is the table's size at the end of the run.
void memory_counters(benchmark::State &state, const Filled &f) {
    state.counters["bytes_per_session"] = (f.rss_delta - f.bucket_bytes) / f.size;
    state.counters["bucket_resident_MiB"] = f.bucket_bytes / (1024.0 * 1024.0);
    state.counters["sessions"] = static_cast<double>(f.st.count);
}

// Lookups of random existing clients. Consecutive lookups are independent,
// so the processor overlaps the cache misses of several: this is the
// throughput of a loop of lookups. `dependent` makes each client depend on
// the session found before, as in the daemon, where a frame's lookup starts
// only after the previous frame's write() system call: the latency of one.
void lookups(benchmark::State &state, bool dependent) {
    Filled &f = filled(static_cast<uint32_t>(state.range(0)));
    // A random client per lookup, drawn in a few instructions that touch no
    // memory: a fixed key list would be cached after its first pass.
    uint32_t r = 2463534242u;
    size_t misses = 0;
    for (auto _ : state) {
        r ^= r << 13, r ^= r >> 17, r ^= r << 5;
        auto i = static_cast<uint32_t>((uint64_t{r} * f.size) >> 32);
        trv::SESSION *s = trv::st_lookup_server(f.d.t(), f.st, client(i), 0, SERVER);
        if (!s) {
            ++misses;
            continue;
        }
        // The server is 1 in every session: r stays random, but waits for s.
        if (dependent) r ^= static_cast<uint32_t>(s->server - SERVER);
        benchmark::DoNotOptimize(s);
    }
    if (misses) state.SkipWithError("an existing client was not found");
    memory_counters(state, f);
}

void BM_SessionLookup(benchmark::State &state) {
    lookups(state, false);
}
BENCHMARK(BM_SessionLookup)->Arg(1'000'000)->Arg(10'000'000);

void BM_SessionLookupDependent(benchmark::State &state) {
    lookups(state, true);
}
BENCHMARK(BM_SessionLookupDependent)->Arg(1'000'000)->Arg(10'000'000);

// Client and port n of a set of keys. Colliding: the first address byte
// runs through its 256 values and port p goes with an address p lower, so
// that address plus port is one number for them all. Random: both drawn.
std::pair<trv::IP4ADDR, trv::be16> key_of(uint32_t n, bool colliding) {
    if (!colliding) {
        trv::IP4ADDR a = client(n);
        return {a, static_cast<trv::be16>(client(~n).b[0] | client(~n).b[1] << 8)};
    }
    uint32_t port = n >> 8, low = 0x800000 - port;
    return {trv::IP4ADDR{{uint8_t(n), uint8_t(low >> 16), uint8_t(low >> 8), uint8_t(low)}},
            htons(static_cast<uint16_t>(port))};
}

struct KeySet {
    KeySet(uint32_t n, bool colliding) : size(n), colliding(colliding) {
        trv::st_create(d.t(), st);
        for (uint32_t i = 0; i < n; ++i) {
            auto [a, port] = key_of(i, colliding);
            trv::st_insert(d.t(), st, a, port, SERVER, TARGET, 0);
        }
    }
    trv::test::Daemon d;
    trv::SESSIONTABLE st;
    uint32_t size;
    bool colliding;
};

KeySet &key_set(uint32_t n, bool colliding) {
    static std::map<std::pair<uint32_t, bool>, std::unique_ptr<KeySet>> sets;
    auto &p = sets[{n, colliding}];
    if (!p) p = std::make_unique<KeySet>(n, colliding);
    return *p;
}

// Dependent lookups (as in BM_SessionLookupDependent) of random members of
// a set of keys; `longest_chain` is the longest bucket list of the table.
void BM_SessionLookupChosenKeys(benchmark::State &state, bool colliding) {
    KeySet &k = key_set(static_cast<uint32_t>(state.range(0)), colliding);
    uint32_t r = 2463534242u;
    size_t misses = 0;
    for (auto _ : state) {
        r ^= r << 13, r ^= r >> 17, r ^= r << 5;
        auto i = static_cast<uint32_t>((uint64_t{r} * k.size) >> 32);
        auto [a, port] = key_of(i, colliding);
        trv::SESSION *s = trv::st_lookup_server(k.d.t(), k.st, a, port, SERVER);
        if (!s) {
            ++misses;
            continue;
        }
        r ^= static_cast<uint32_t>(s->server - SERVER);
        benchmark::DoNotOptimize(s);
    }
    if (misses) state.SkipWithError("an existing client was not found");
    int longest = 0;
    for (uint32_t b = 0; b < trv::STSIZE; ++b) {
        int n = 0;
        for (trv::STREF e = k.st.buckets[b]; e; e = trv::st_entry(k.st, e).next) ++n;
        longest = std::max(longest, n);
    }
    state.counters["longest_chain"] = longest;
}
BENCHMARK_CAPTURE(BM_SessionLookupChosenKeys, colliding, true)->Arg(1'000'000);
BENCHMARK_CAPTURE(BM_SessionLookupChosenKeys, random, false)->Arg(1'000'000);

// Each iteration a client never seen. The table grows by a tenth during
// the run, so the iteration count is fixed; repetitions grow it further.
void BM_SessionInsert(benchmark::State &state) {
    Filled &f = filled(static_cast<uint32_t>(state.range(0)));
    int32_t count = f.st.count;
    for (auto _ : state) trv::st_insert(f.d.t(), f.st, client(f.next++), 0, SERVER, TARGET, 0);
    if (f.st.count != count + static_cast<int32_t>(state.iterations()))
        state.SkipWithError("an insert made no session");
    memory_counters(state, f);
}
BENCHMARK(BM_SessionInsert)->Arg(1'000'000)->Iterations(100'000);
BENCHMARK(BM_SessionInsert)->Arg(10'000'000)->Iterations(1'000'000);

} // namespace

BENCHMARK_MAIN();
