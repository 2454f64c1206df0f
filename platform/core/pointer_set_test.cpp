#include "platform/core/pointer_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_set>
#include <vector>

namespace platform {
namespace {

// Random inserts and erases over a small set of addresses, checked against the standard
// set after every step: with up to 300 of 600 addresses live in a table of 64 to 1024
// slots, probe runs form, wrap past the table's end and are cut by removals, which is
// where a backward shift that moves the wrong entry loses one.
TEST(PointerSet, AgreesWithAStandardSetThroughGrowthCollisionsAndRemovals) {
    std::vector<std::uint64_t> storage(600);
    std::vector<const void*> addresses;
    for (auto& word : storage) addresses.push_back(&word);

    for (std::uint64_t seed : {1u, 2u, 3u}) {
        std::mt19937_64 random(seed);
        const auto below = [&](std::size_t bound) { return random() % bound; };
        PointerSet set;
        std::unordered_set<const void*> model;
        for (int step = 0; step < 20000; ++step) {
            const void* address = addresses[below(addresses.size())];
            // Inserts win while the set is small, erases once it is large, so it swings
            // between nearly empty and well past the first growth.
            const bool insert = below(600) >= model.size();
            if (insert) {
                ASSERT_EQ(set.Insert(address), model.insert(address).second) << step;
            } else {
                ASSERT_EQ(set.Erase(address), model.erase(address) == 1) << step;
            }
            ASSERT_EQ(set.Size(), model.size());
            if (step % 97 == 0) {
                for (const void* probe : addresses) {
                    ASSERT_EQ(set.Contains(probe), model.count(probe) == 1) << step;
                }
            }
        }
    }
}

TEST(PointerSet, NullAndAnEmptySetHoldNothing) {
    PointerSet set;
    int object = 0;
    EXPECT_FALSE(set.Contains(&object));
    EXPECT_FALSE(set.Erase(&object));
    EXPECT_FALSE(set.Contains(nullptr));
    EXPECT_TRUE(set.Insert(&object));
    EXPECT_FALSE(set.Contains(nullptr));
    EXPECT_FALSE(set.Erase(nullptr));
    EXPECT_TRUE(set.Erase(&object));
    EXPECT_FALSE(set.Contains(&object));
}

}  // namespace
}  // namespace platform
