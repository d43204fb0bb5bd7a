// The memory-layer status and the swarm topic list of the node commands.
#include <filesystem>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "commands/node_cmd.hpp"
#include "memory/stores.hpp"
#include "support/temp_home.hpp"

namespace zevo::commands {
namespace {

namespace fs = std::filesystem;

// These tests check two read-only reports of the node commands. The memory status is read in a
// temporary home, first with no databases and then with ones that run_sql builds from raw SQL
// through SQLite itself, so the counts come from known rows. The topic test swaps the process-wide
// node sources between calls to get_active_swarm_topics and clears them at both ends.
void run_sql(const fs::path& file, const char* sql) {
    fs::create_directories(file.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

TEST(MemoryLayerStatus, MissingStoresReadZeroAndAreNotCreated) {
    zevo::testing::TempHome home;
    const auto status = get_memory_layer_status();
    EXPECT_EQ(status["personal"], nlohmann::json({{"file", "local_memory.db"}, {"bytes", 0}, {"conversations", 0},
                                                  {"kv_entries", 0}}));
    EXPECT_EQ(status["shared"], nlohmann::json({{"file", "shared_memory.db"}, {"bytes", 0}, {"skills", 0}}));
    EXPECT_EQ(status["secure"], nlohmann::json({{"file", "personal_secure.db"}, {"bytes", 0}}));
    // Checked after the read, because a plain SQLite open would create the file it was asked
    // about.
    EXPECT_FALSE(fs::exists(memory::local_memory_path()));
    EXPECT_FALSE(fs::exists(memory::shared_memory_path()));
    EXPECT_FALSE(fs::exists(home.path() / ".zevo" / "personal_secure.db"));
}

TEST(MemoryLayerStatus, CountsRowsAndAMissingTableCountsZero) {
    zevo::testing::TempHome home;
    run_sql(memory::local_memory_path(),
            "CREATE TABLE conversations(id INTEGER); INSERT INTO conversations VALUES (1),(2),(3);");
    // The shared database exists but has no skills table, so the count must come back as 0 rather
    // than as an error.
    run_sql(memory::shared_memory_path(), "CREATE TABLE other(x);");
    const auto status = get_memory_layer_status();
    EXPECT_EQ(status["personal"]["conversations"], 3);
    EXPECT_EQ(status["personal"]["kv_entries"], 0);
    EXPECT_GT(status["personal"]["bytes"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(status["shared"]["skills"], 0);
}

TEST(ActiveSwarmTopics, FollowTheTopicsTheEngineJoined) {
    auto active = [] {
        std::vector<bool> out;
        for (const auto& t : get_active_swarm_topics()) out.push_back(t["active"].get<bool>());
        return out;
    };
    // Without sources no topic counts as joined, yet all five are still listed.
    set_node_sources({});
    EXPECT_EQ(active(), (std::vector<bool>{false, false, false, false, false}));
    const auto first = get_active_swarm_topics().at(0);
    EXPECT_EQ(first, nlohmann::json({{"active", false}, {"label", "MoE Inference"},
                                     {"name", "zevo-deepseek-v4-inference"}}));

    NodeSources s;
    // A peer id alone, with no joined_topics, marks the first four topics active and leaves the
    // VIP one, listed last, inactive.
    s.peer_id = [] { return std::optional<std::string>("12D3KooWSelf"); };
    set_node_sources(s);
    EXPECT_EQ(active(), (std::vector<bool>{true, true, true, true, false}));

    // A VIP node joined the VIP topic as well.
    s.joined_topics = [] {
        return std::vector<std::string>{"zevo-deepseek-v4-inference", "zevo-swarm-heartbeats",
                                        "zevo-federated-knowledge", "zevo-agent-prompts", "zevo-vip-multimodal"};
    };
    set_node_sources(s);
    EXPECT_EQ(active(), (std::vector<bool>{true, true, true, true, true}));
    // The sources outlive this test, so they are cleared for the next one.
    set_node_sources({});
}

}  // namespace
}  // namespace zevo::commands
