#include "trv/common/pool.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace {

struct Item {
    int32_t value = 7; // what a fresh entry must read
    uint32_t link = 0;
};

// Four entries a chunk, so that growth shows after a handful.
using SmallPool = trv::Pool<Item, 2>;

// One step of a script run against a pool of at most two chunks: a take
// ('t') and the reference it must give, or a give back ('g') of one.
struct Step {
    char op;
    trv::POOLREF ref;
    uint32_t chunks; // after the step
};

TEST(Pool, TakesInOrderReusesTheLastGivenBackAndStopsAtItsBound) {
    const std::vector<Step> script = {
        {'t', 1, 1},
        {'t', 2, 1},
        {'t', 3, 1},
        {'g', 2, 1},
        {'g', 1, 1},
        // Given back last, handed out first; no chunk while one is free.
        {'t', 1, 1},
        {'t', 2, 1},
        {'t', 4, 1},
        // The second chunk, in ascending order.
        {'t', 5, 2},
        {'t', 6, 2},
        {'t', 7, 2},
        {'t', 8, 2},
        // Full at two chunks: nothing more until one comes back.
        {'t', 0, 2},
        {'g', 6, 2},
        {'t', 6, 2},
        {'t', 0, 2},
    };
    SmallPool pool(2);
    uint32_t in_use = 0;
    for (size_t i = 0; i < script.size(); ++i) {
        const Step &s = script[i];
        if (s.op == 't') {
            trv::POOLREF r = pool.take();
            ASSERT_EQ(r, s.ref) << "step " << i;
            if (r) {
                EXPECT_EQ(pool.at(r).value, 7) << "step " << i;
                pool.at(r).value = static_cast<int32_t>(100 + i);
                ++in_use;
            }
        } else {
            pool.give(s.ref);
            --in_use;
        }
        EXPECT_EQ(pool.chunks(), s.chunks) << "step " << i;
        EXPECT_EQ(pool.in_use(), in_use) << "step " << i;
    }
    EXPECT_EQ(pool.capacity(), 8u);
}

// Entries taken and kept live where they were put, whether their chunk came
// from the reserved mapping or, once that is used up, from the heap.
TEST(Pool, EntriesKeepTheirValuesAcrossMappingAndHeapChunks) {
    SmallPool pool;
    ASSERT_TRUE(pool.reserve(2));
    EXPECT_FALSE(pool.reserve(2));
    std::vector<trv::POOLREF> refs;
    for (int i = 0; i < 20; ++i) {
        trv::POOLREF r = pool.take();
        ASSERT_NE(r, 0u);
        pool.at(r) = Item{i, r};
        refs.push_back(r);
    }
    EXPECT_EQ(pool.chunks(), 5u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(pool.at(refs[i]).value, i);
        EXPECT_EQ(pool.at(refs[i]).link, refs[i]);
    }
}

} // namespace
