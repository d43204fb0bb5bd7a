#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "base/time_fmt.hpp"
#include "commander/corrections.hpp"
#include "memory/memory_fixture.hpp"
#include "memory/notes.hpp"
#include "commander_test_support.hpp"

using zevo::commander::testing::repeat;
using namespace zevo;

namespace {

class Corrections : public zevo::testing::MemoryTest {
protected:
    void TearDown() override {
        base::set_clock({});
        MemoryTest::TearDown();
    }
    std::set<std::string> keys() {
        std::set<std::string> out;
        auto notes = memory::memory_list_local(std::string("correction"));
        EXPECT_TRUE(notes.ok());
        if (notes)
            for (const auto& n : *notes) out.insert(n.key);
        return out;
    }
};

}  // namespace

TEST_F(Corrections, SameSecondKeepsEveryCorrection) {
    base::set_clock([] { return base::TimePoint{} + std::chrono::seconds(1797465751); });
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([i] { EXPECT_TRUE(commander::store_user_correction("w" + std::to_string(i), "c").ok()); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(keys(), (std::set<std::string>{"correction_1797465751", "correction_1797465751_2",
                                             "correction_1797465751_3", "correction_1797465751_4",
                                             "correction_1797465751_5", "correction_1797465751_6"}));

    base::set_clock([] { return base::TimePoint{} + std::chrono::seconds(1797465752); });
    ASSERT_TRUE(commander::store_user_correction(repeat("ü", 250), repeat("ç", 400)).ok());
    auto stored = memory::memory_get_local("correction_1797465752");
    ASSERT_TRUE(stored.ok() && stored->has_value());
    EXPECT_EQ(**stored, "YANLIŞ: " + repeat("ü", 200) + " | DOĞRUSU: " + repeat("ç", 400));
}
