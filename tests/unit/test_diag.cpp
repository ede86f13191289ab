// The diagnostic tools: the checks and texts of their commands, traffic dump
// files and their rotation, the benchmark's frames and results, and the
// session dump written in slices while the table changes.
#include "fixture.hpp"
#include "trv/common/byteorder.hpp"
#include "trv/common/clock.hpp"
#include "trv/config/parse.hpp"
#include "trv/engine/benchmark.hpp"
#include "trv/engine/dump.hpp"
#include "trv/engine/interfaces.hpp"
#include "trv/engine/sessions.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <vector>

using trv::test::Daemon;
namespace fs = std::filesystem;

namespace {

// Reads the whole file as bytes. A path that cannot be opened gives an empty string, which
// read_savefile then refuses by its size check.
std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Copies four bytes starting at at into a uint32_t in host byte order; memcpy allows any
// alignment, and the caller must keep at + 4 within b.
uint32_t le32(const std::string &b, size_t at) {
    uint32_t v;
    memcpy(&v, b.data() + at, 4);
    return v;
}

// A savefile read back: its header fields and its records' lengths; false
// when it does not hold together to its last byte.
struct Savefile {
    // The snaplen and linktype words from the 24-byte header, and one entry per record giving its
    // captured length.
    uint32_t linktype = 0, snaplen = 0;
    std::vector<uint32_t> lengths;
};
// Walks a 24-byte header, then records with 16-byte headers whose words at 8 and 12 are the
// captured and original lengths. The walk must end exactly on the last byte: three 60-byte records
// make 24 + 3 × (16 + 60) = 252 bytes.
bool read_savefile(const std::string &path, Savefile &f) {
    std::string b = slurp(path);
    // A file too short for a header, or whose first word read in host order is not this magic, is
    // refused before anything else is read.
    if (b.size() < 24 || le32(b, 0) != 0xa1b2c3d4) return false;
    f.snaplen = le32(b, 16);
    f.linktype = le32(b, 20);
    size_t at = 24;
    while (at + 16 <= b.size()) {
        uint32_t caplen = le32(b, at + 8), len = le32(b, at + 12);
        // A record cut short (the two lengths differ) or one running past the end fails the whole
        // file, so every frame must be stored in full.
        if (caplen != len || at + 16 + caplen > b.size()) return false;
        f.lengths.push_back(caplen);
        at += 16 + caplen;
    }
    // Fewer than 16 trailing bytes end the loop without a record, so they show up here as a
    // mismatch.
    return at == b.size();
}

// Sorted, since directory_iterator gives no order, so the tests see the same list every run.
std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> v;
    for (const auto &e : fs::directory_iterator(dir)) v.push_back(e.path().string());
    std::sort(v.begin(), v.end());
    return v;
}

// Moves the fake clock one second per call of uptime_seconds, because uptime counts a single
// second per call however far the clock jumped; one jump of seconds would count as one.
void advance(Daemon &d, int seconds) {
    for (int i = 0; i < seconds; ++i) {
        d.platform.clock += 1;
        trv::uptime_seconds(d.t());
    }
}

// Each command line is run once and its whole output compared; the line is streamed into the
// failure message so the failing case is named.
TEST(Diag, CommandChecksAndTexts) {
    Daemon d;
    d.fake_interface("eth1");
    std::string file = d.dir() + "/plain";
    // A regular file, for the case where a dump target exists but is not a directory.
    std::ofstream(file) << "x";
    struct Case {
        std::string line, expect;
    } cases[] = {
        {"dump eth9 /tmp", "  ERROR: invalid interface specifier\n"},
        {"dump command /tmp", "  ERROR: invalid interface specifier\n"},
        {"dump eth1 /no/such/dir", "  ERROR: cannot stat /no/such/dir\n"},
        {"dump eth1 " + file, "  ERROR: " + file + " not a directory\n"},
        {"no dump eth9 /tmp", "  ERROR: invalid interface specifier\n"},
        {"no dump eth1 /tmp", "directory /tmp not being used\n"},
        {"benchmark eth9 eth1", "  ERROR: invalid interface specifier \"eth9\"\n"},
        {"benchmark eth1 eth8", "  ERROR: invalid interface specifier \"eth8\"\n"},
        {"show benchmark", "  no benchmark data available\n"},
        {"snapshot /no/such/dir/snap", "  ERROR: cannot open /no/such/dir/snap for writing\n"},
        {"sessiondump /no/such/dir/s", "  ERROR: cannot open /no/such/dir/s for writing\n"},
    };
    for (const Case &c : cases) EXPECT_EQ(d.out(c.line), c.expect) << c.line;
    // A rotation that failed leaves the directory with no dump behind it.
    snprintf(d.t().ifs.slots[0].dump_directory, 512, "%s", "/tmp");
    EXPECT_EQ(d.out("no dump eth1 /tmp"), "  ERROR: not open\n");
}

TEST(Diag, DumpRotatesWithoutOverwritingAndDetachCompletesTheLastFile) {
    Daemon d;
    int peer;
    int i = d.fake_interface("eth1", &peer);
    trv::INTERFACE &s = d.t().ifs.slots[i];
    std::string dir = d.dir() + "/caps";
    fs::create_directory(dir);
    d.run("set dumprotation 1");
    EXPECT_EQ(d.out("dump eth1 " + dir), "");
    EXPECT_NE(d.out("show conf").find("  dump      eth1 " + dir + "\n"), std::string::npos);

    // Well over 3 MiB in one second: four files with the same time in their
    // names, none lost.
    std::vector<unsigned char> frame(1400, 0x42);
    // frames is declared outside the loop so the number actually sent is still known when the
    // records are counted.
    int frames = 0;
    // 2600 × 1400 = 3,640,000 bytes of frames plus 2600 × 16 = 41,600 bytes of record headers,
    // about 3.5 MiB, which at a rotation setting of 1 must fill four files.
    for (; frames < 2600; ++frames) {
        // Writes the frame's number at offset 20 so no two frames are identical.
        trv::put32(frame.data() + 20, static_cast<uint32_t>(frames));
        // Odd frames leave through the daemon and even ones arrive from the peer, 1300 each, so
        // both directions must land in the dump.
        if (frames % 2) {
            trv::interface_send(d.t(), i, frame.data(), static_cast<int>(frame.size()));
            char sink[2048];
            // Drains the peer's socket so the socketpair never fills while 1300 frames go out.
            recv(peer, sink, sizeof sink, 0);
        } else {
            send(peer, frame.data(), frame.size(), 0);
            ASSERT_TRUE(trv::if_receive(d.t(), s));
        }
    }
    EXPECT_TRUE(d.out("show ifstat").find("dumped:\n    bytes   ") != std::string::npos);
    // Detaching the interface has to finish the file being written; dump_drain then waits, bounded
    // by 5000, for the writes to complete before the files are read.
    EXPECT_EQ(d.out("no interface eth1"), "interface eth1 successfully detached\n");
    ASSERT_TRUE(trv::dump_drain(d.t(), 5000));

    std::vector<std::string> names = files_in(dir);
    ASSERT_EQ(names.size(), 4u);
    size_t records = 0;
    std::set<std::string> stems;
    for (const std::string &n : names) {
        Savefile f;
        ASSERT_TRUE(read_savefile(n, f)) << n;
        EXPECT_EQ(f.linktype, 1u);
        EXPECT_EQ(f.snaplen, 65535u);
        records += f.lengths.size();
        std::string base = fs::path(n).filename().string();
        EXPECT_EQ(base.rfind("eth1.", 0), 0u) << base;
        stems.insert(base.substr(0, 19)); // "eth1." and the 14 digits
    }
    // The records across the four files add up to every frame, so rotation neither lost nor
    // duplicated one.
    EXPECT_EQ(records, static_cast<size_t>(frames));
    EXPECT_EQ(stems.size(), 1u); // one second, told apart by the suffix
}

// The fake clock never moves here, so all three open and close rounds fall in one second; each
// round must still create its own file.
TEST(Diag, DumpStopsOnNoDumpAndAFileNameTakenIsNeverReused) {
    Daemon d;
    int peer;
    int i = d.fake_interface("eth1", &peer);
    std::string dir = d.dir() + "/caps";
    fs::create_directory(dir);
    unsigned char frame[60] = {};
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(d.out("dump eth1 " + dir), "");
        trv::interface_send(d.t(), i, frame, sizeof frame);
        // A "no dump" naming another directory leaves the running dump alone.
        EXPECT_EQ(d.out("no dump eth1 /elsewhere"), "directory /elsewhere not being used\n");
        EXPECT_EQ(d.out("no dump eth1 " + dir), "");
        // Once the dump is closed, repeating the command finds the directory unused.
        EXPECT_EQ(d.out("no dump eth1 " + dir), "directory " + dir + " not being used\n");
    }
    ASSERT_TRUE(trv::dump_drain(d.t(), 5000));
    std::vector<std::string> names = files_in(dir);
    ASSERT_EQ(names.size(), 3u);
    for (const std::string &n : names) {
        Savefile f;
        ASSERT_TRUE(read_savefile(n, f));
        // Each file carries just the one 60-byte frame sent in its round.
        EXPECT_EQ(f.lengths, std::vector<uint32_t>{60});
    }
    EXPECT_EQ(d.out("show conf").find("dump"), std::string::npos);
}

TEST(Diag, BenchmarkAnswersEachFrameAndCountsWhatNeverCameBack) {
    Daemon d;
    int to_send, to_receive;
    int a = d.fake_interface("a", &to_send);
    int b = d.fake_interface("b", &to_receive);
    // A window of 4 frames of 60 bytes for 10 seconds; the figures checked below are worked from
    // these three settings.
    d.run("set bmwsize 4");
    d.run("set bmpsize 60");
    d.run("set bmduration 10");
    EXPECT_EQ(d.out("benchmark a b"), "");
    // A second start while one runs is refused with this exact text.
    EXPECT_EQ(d.out("benchmark a b"), "  ERROR: benchmark alread active and running\n");

    unsigned char f[2048];
    // Before any test frame, one 14-byte frame goes out on the receive interface b.
    ASSERT_EQ(recv(to_receive, f, sizeof f, 0), 14); // the learning frame
    const unsigned char learn[14] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 6, 2, 2, 2, 2, 2, 0x8b, 0};
    EXPECT_EQ(memcmp(f, learn, 14), 0);
    std::vector<std::vector<unsigned char>> window;
    // The first window: four frames on the send interface, with sequence numbers 1 to 4 in the 32
    // bits at offset 16 and the same 16-byte head.
    for (uint32_t seq = 1; seq <= 4; ++seq) {
        ASSERT_EQ(recv(to_send, f, sizeof f, 0), 60);
        EXPECT_EQ(trv::get32(f + 16), seq);
        const unsigned char head[16] = {6, 2, 2, 2, 2, 2, 6, 1, 1, 1, 1, 1, 0x8b, 0, 0, 0};
        EXPECT_EQ(memcmp(f, head, 16), 0);
        window.emplace_back(f, f + 60);
    }
    // Two frames come back (on either interface): each is answered with the
    // sequence number one window further.
    for (int k = 0; k < 2; ++k) {
        // Feeding a frame back through b and serving one frame makes the daemon send the next:
        // sequence 1 brings 5 and 2 brings 6, each one window of 4 further.
        send(to_receive, window[k].data(), 60, 0);
        trv::if_serve(d.t(), b, 1);
        ASSERT_EQ(recv(to_send, f, sizeof f, 0), 60);
        EXPECT_EQ(trv::get32(f + 16), static_cast<uint32_t>(k + 5));
    }
    (void)a;
    // After three seconds: sent 6 = 4 first + 2 answers, received 2, and 10 − 3 = 7 seconds
    // remain.
    advance(d, 3);
    EXPECT_EQ(d.out("show benchmark"), "  benchmark active and running:\n"
                                       "    duration (seconds) : 10\n"
                                       "    packetsize         : 60\n"
                                       "    window size        : 4\n"
                                       "    packets sent       : 6\n"
                                       "    packets received   : 2\n"
                                       "    seconds remaining  : 7\n");
    // Ten more seconds run the benchmark past its end.
    advance(d, 10);
    // One of the frames in flight at the end comes back late; three never do.
    send(to_receive, window[2].data(), 60, 0);
    trv::if_serve(d.t(), b, 1);
    EXPECT_EQ(d.out("show benchmark"), "  benchmark finished with the following results:\n"
                                       "    duration (seconds) : 10\n"
                                       "    packetsize         : 60\n"
                                       "    window size        : 4\n"
                                       "    packets sent       : 6\n"
                                       "    packets received   : 2\n"
                                       "    lost packets       : 3\n"
                                       "    packets per second : 0\n"
                                       "    bytes per second   : 12\n");
    // The same interface both ways is a benchmark like any other.
    EXPECT_EQ(d.out("benchmark a a"), "");
    // Starting with one interface for both ends stores the same slot on both sides.
    EXPECT_EQ(d.t().bench.send_slot, d.t().bench.receive_slot);
}

// Sessions made by the walk of the dump itself and those that expire before
// their turn stay out; every other one is written exactly once.
TEST(Diag, SessionDumpInSlicesWritesEverySessionOnce) {
    Daemon d;
    trv::Trv &t = d.t();
    const int N = 10000;
    // Builds address 10.x.y.z from the low 24 bits of n, so the 10000 clients are all distinct.
    auto client = [](int n) {
        trv::IP4ADDR a;
        a.b[0] = 10;
        a.b[1] = static_cast<uint8_t>(n >> 16);
        a.b[2] = static_cast<uint8_t>(n >> 8);
        a.b[3] = static_cast<uint8_t>(n);
        return a;
    };
    for (int n = 0; n < N; ++n) trv::st_insert(t, t.sessions, client(n), 0, 1, 1, 0);
    // These are static so the lambda below, which captures nothing, can reach them; they are reset
    // here because statics outlive a single run.
    static std::set<std::string> gone;
    static int turns;
    gone.clear();
    turns = 0;
    // Called between slices of the dump; turns ≥ 2 below proves the dump came back to the table
    // more than once.
    t.serve_frames = [](trv::CommandState &c) {
        trv::SESSIONTABLE &st = c.sessions;
        ++turns;
        // A new session, and the entry the dump writes next expired and
        // taken away by the scan.
        trv::IP4ADDR fresh;
        // 11.0.0.turns is a session made during the dump; the "10." check below keeps it out of
        // the file.
        fresh.b[0] = 11;
        fresh.b[3] = static_cast<uint8_t>(turns);
        trv::st_insert(c, st, fresh, 0, 1, 1, 0);
        // The entry at dump_cursor is the one the dump would write next. Aging it by 100000 and
        // pointing the scan cursor at it lets one scan step remove it, and its address is noted in
        // gone.
        trv::SESSION &next = trv::st_entry(st, st.dump_cursor);
        gone.insert(trv::ip4_text(next.client));
        next.last -= 100000;
        st.cursor = st.dump_cursor;
        trv::st_scan_step(c, st);
    };
    std::string path = d.dir() + "/sessions";
    EXPECT_EQ(d.out("sessiondump " + path),
              "dumping " + std::to_string(N) + " sessions to " + path + " ...... done.\n");
    EXPECT_GE(turns, 2);
    std::istringstream in(slurp(path));
    std::string line;
    // The first line is the column header and the second is skipped; each later row gives the
    // bucket, then the address.
    std::getline(in, line);
    EXPECT_EQ(line, "      hash ip-address       port  srv tgt  age   stout");
    std::getline(in, line);
    std::map<std::string, int> seen;
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string bucket, addr;
        row >> bucket >> addr;
        ++seen[addr];
    }
    // Every first client appears except those removed, each exactly once, and none of the 11.
    // addresses.
    EXPECT_EQ(seen.size(), static_cast<size_t>(N) - gone.size());
    for (const auto &[addr, times] : seen) {
        EXPECT_EQ(times, 1) << addr;
        EXPECT_EQ(addr.rfind("10.", 0), 0u) << addr;
        EXPECT_EQ(gone.count(addr), 0u) << addr;
    }
}

} // namespace
