/*
 * Checks two single-writer primitives while other threads read them. In PUBLISHED, the writer
 * fills the record returned by draft() and makes it current with publish(); readers take shared
 * pointers to the current record with read(). In OWNEDCOUNT, one thread calls add() while another
 * thread calls get(). Reader threads count torn records and values that go backwards in atomics,
 * and the test asserts on those counts only after joining the readers.
 */
#include "trv/common/counter.hpp"
#include "trv/common/published.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// Every field of a record carries the number of the publication that wrote
// it, so a reader that sees two numbers in one record caught it half-written.
struct Record {
    // A record is large, so a reader comparing all 2048 fields spends a long time inside one
    // record while the writer keeps publishing.
    uint32_t fields[2048] = {};
};

TEST(Published, ReadersSeeWholeRecordsInOrderWhileTheWriterPublishes) {
    trv::PUBLISHED<Record> p;
    // Nothing has been published yet, so read gives null; the reader loop skips nulls for the same
    // reason.
    EXPECT_EQ(p.read(), nullptr);
    constexpr uint32_t PUBLICATIONS = 3000;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, backwards{0};
    std::atomic<uint64_t> reads{0};
    auto reader = [&] {
        uint32_t last = 0;
        while (!done.load()) {
            std::shared_ptr<const Record> r = p.read();
            if (!r) continue;
            uint32_t first = r->fields[0];
            for (uint32_t f : r->fields)
                if (f != first) ++torn;
            // Publication g stamps every field with g, so a first field smaller than the last one
            // seen means an older record was read after a newer one.
            if (first < last) ++backwards;
            last = first;
            ++reads;
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) readers.emplace_back(reader);
    for (uint32_t g = 1; g <= PUBLICATIONS; ++g) {
        Record &d = p.draft();
        for (uint32_t &f : d.fields) f = g;
        p.publish();
    }
    // done is set only after the last publish, and reads > 0 below confirms the readers actually
    // saw records.
    done = true;
    for (auto &r : readers) r.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(backwards.load(), 0);
    EXPECT_GT(reads.load(), 0u);
    EXPECT_EQ(p.generation(), PUBLICATIONS);
    EXPECT_EQ(p.read()->fields[7], PUBLICATIONS);
}

TEST(Published, ARecordHeldByAReaderIsNeverReusedAsTheDraft) {
    trv::PUBLISHED<Record> p;
    p.draft().fields[0] = 1;
    p.publish();
    std::shared_ptr<const Record> held = p.read();
    p.draft().fields[0] = 2;
    p.publish(); // the first record is still held: not the next draft
    // Record 1 is still held, so this draft is a third record; writing 3 into it must leave the
    // held value at 1.
    Record &d = p.draft();
    d.fields[0] = 3;
    EXPECT_EQ(held->fields[0], 1u);
    held.reset();
    p.publish();
    // Writing into the new draft after publishing 3 leaves what read returns unchanged.
    p.draft().fields[0] = 4; // nobody holds the second: it is reused
    EXPECT_EQ(p.read()->fields[0], 3u);
}

TEST(OwnedCount, AReaderInAnotherThreadSeesEveryValueRiseInOrder) {
    trv::OWNEDCOUNT<uint64_t> c;
    constexpr uint64_t ADDS = 200000;
    std::atomic<bool> done{false};
    std::atomic<int> backwards{0};
    std::thread reader([&] {
        uint64_t last = 0;
        while (!done.load()) {
            uint64_t v = c.get();
            if (v < last) ++backwards;
            last = v;
        }
    });
    // There is one writer, so the reader's last value may only rise until it reaches ADDS.
    for (uint64_t i = 0; i < ADDS; ++i) c.add(1);
    done = true;
    reader.join();
    EXPECT_EQ(c.get(), ADDS);
    EXPECT_EQ(backwards.load(), 0);
}

} // namespace
