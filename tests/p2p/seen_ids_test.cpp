#include "p2p/seen_ids.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <set>
#include <string>

using zevo::p2p::SeenIds;
using namespace std::chrono_literals;

namespace {
const SeenIds::Clock::time_point T0 = SeenIds::Clock::time_point{} + 1000s;
std::string id(std::size_t n) { return "peer-" + std::to_string(n) + "/" + std::to_string(n * 7919); }
}  // namespace

// Against a plain model (a queue of ids in the order added, the oldest
// dropped when full or when their time comes), through enough inserts and
// expiries that the ring wraps, the index probes across its end and entries
// are moved back on every removal.
TEST(P2pSeenIds, AgreesWithAPlainQueueThroughChurn) {
    SeenIds seen(4096);  // 128 ids of 32 bytes
    const std::size_t cap = seen.capacity_limit();
    ASSERT_EQ(cap, 128u);
    std::deque<std::pair<std::string, SeenIds::Clock::time_point>> model;
    std::mt19937 rng(7);
    std::size_t next = 0;
    auto now = T0;
    for (int round = 0; round < 4000; ++round) {
        now += 1ms;
        if (rng() % 4 == 0) {
            // An id seen before (held or forgotten) comes again.
            const std::string again = id(rng() % (next + 1));
            const bool held = std::any_of(model.begin(), model.end(), [&](const auto& e) { return e.first == again; });
            ASSERT_EQ(seen.contains(again), held) << again;
            seen.insert(again, now + 50ms);
            if (!held) {
                if (model.size() == cap) model.pop_front();
                model.emplace_back(again, now + 50ms);
            }
        } else {
            const std::string fresh = id(++next);
            ASSERT_FALSE(seen.contains(fresh));
            seen.insert(fresh, now + 50ms);
            if (model.size() == cap) model.pop_front();
            model.emplace_back(fresh, now + 50ms);
        }
        if (round % 37 == 0) {
            seen.expire(now);
            while (!model.empty() && model.front().second <= now) model.pop_front();
        }
        ASSERT_EQ(seen.size(), model.size());
        ASSERT_LE(seen.bytes(), 4096u);
    }
    std::set<std::string> held;
    for (const auto& e : model) held.insert(e.first);
    for (std::size_t n = 0; n <= next; ++n) EXPECT_EQ(seen.contains(id(n)), held.count(id(n)) == 1) << n;
}

// Storage grows with what is held, up to the limit, and is given back as
// ids expire: none at all once every id is gone.
TEST(P2pSeenIds, StorageFollowsWhatIsHeld) {
    SeenIds seen(2u << 20);
    EXPECT_EQ(seen.bytes(), 0u);
    EXPECT_EQ(seen.capacity_limit(), 65536u);
    for (std::size_t n = 0; n < 100'000; ++n) seen.insert(id(n), T0 + std::chrono::milliseconds(n));
    EXPECT_EQ(seen.size(), 65536u);
    EXPECT_LE(seen.bytes(), 2u << 20);
    EXPECT_FALSE(seen.contains(id(100'000 - 65537)));  // the oldest went first
    EXPECT_TRUE(seen.contains(id(100'000 - 65536)));

    seen.expire(T0 + std::chrono::milliseconds(100'000 - 1001));  // 1,000 left
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_LT(seen.bytes(), 128u << 10);
    EXPECT_TRUE(seen.contains(id(99'999)));

    seen.expire(T0 + 200s);
    EXPECT_EQ(seen.size(), 0u);
    EXPECT_EQ(seen.bytes(), 0u);
    EXPECT_FALSE(seen.contains(id(99'999)));
    seen.insert(id(99'999), T0 + 300s);  // forgotten, an id is new again
    EXPECT_TRUE(seen.contains(id(99'999)));
}
