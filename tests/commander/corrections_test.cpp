#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "base/time_fmt.hpp"
#include "commander/corrections.hpp"
#include "commander/synthesis.hpp"
#include "memory/memory_fixture.hpp"
#include "memory/notes.hpp"
#include "memory/sqlite_db.hpp"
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

namespace {

// One write of a case: a note of category "correction", then its update time
// set to the second given (two writes of one second share it).
struct Write {
    std::string key, value, at;
};

void write_at(const Write& w) {
    ASSERT_TRUE(memory::memory_store_local(w.key, w.value, "correction").ok());
    auto db = memory::Db::open(memory::local_memory_path());
    ASSERT_TRUE(db.ok());
    memory::Stmt stmt(*db, "UPDATE local_kv SET updated_at = ?1 WHERE key = ?2");
    ASSERT_TRUE(stmt.ok());
    stmt.bind_text(1, w.at);
    stmt.bind_text(2, w.key);
    ASSERT_TRUE(stmt.run().ok());
}

std::vector<std::string> listed_values() {
    std::vector<std::string> out;
    auto notes = memory::memory_list_local(std::string("correction"));
    EXPECT_TRUE(notes.ok());
    if (notes)
        for (const auto& n : *notes) out.push_back(n.value);
    return out;
}

}  // namespace

TEST_F(Corrections, ReadNewestFirstAlsoWithinOneSecond) {
    const std::string s0 = "2026-12-17 20:00:00", s1 = "2026-12-17 20:00:01";
    struct Case {
        const char* name;
        std::vector<Write> writes;
        std::vector<std::string> newest_first;
    };
    const std::vector<Case> cases = {
        {"one second", {{"a", "v1", s0}, {"b", "v2", s0}, {"c", "v3", s0}, {"d", "v4", s0}}, {"v4", "v3", "v2", "v1"}},
        {"the later second first", {{"a", "v1", s1}, {"b", "v2", s0}, {"c", "v3", s0}}, {"v1", "v3", "v2"}},
        {"a key written again is the newest", {{"a", "v1", s0}, {"b", "v2", s0}, {"a", "v1b", s0}}, {"v1b", "v2"}},
    };
    for (const auto& c : cases) {
        {
            auto db = memory::Db::open(memory::local_memory_path());
            ASSERT_TRUE(db.ok());
            ASSERT_TRUE(db->exec("DELETE FROM local_kv").ok());
        }
        for (const auto& w : c.writes) write_at(w);
        EXPECT_EQ(listed_values(), c.newest_first) << c.name;
        // The answer prompt carries the three newest, newest first.
        commander::TurnInput in;
        in.query = "selam";
        const std::string prompt = commander::synthesis_system_prompt(in).system;
        std::string lines;
        for (std::size_t i = 0; i < c.newest_first.size() && i < 3; ++i) lines += "• " + c.newest_first[i] + "\n";
        EXPECT_NE(prompt.find("yapma:\n" + lines + "\n"), std::string::npos) << c.name;
    }
}

TEST_F(Corrections, SameSecondStoresListNewestFirst) {
    base::set_clock([] { return base::TimePoint{} + std::chrono::seconds(1797465751); });
    for (const char* wrong : {"w1", "w2", "w3"}) ASSERT_TRUE(commander::store_user_correction(wrong, "c").ok());
    {
        auto db = memory::Db::open(memory::local_memory_path());
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(db->exec("UPDATE local_kv SET updated_at = '2026-12-17 20:00:00'").ok());
    }
    EXPECT_EQ(listed_values(), (std::vector<std::string>{"YANLIŞ: w3 | DOĞRUSU: c", "YANLIŞ: w2 | DOĞRUSU: c",
                                                         "YANLIŞ: w1 | DOĞRUSU: c"}));
}
