// The commands that store texts refuse one over the stored-text cap, as the
// HTTP routes do, with the same text naming the limit.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "app/command_table.hpp"
#include "base/channel.hpp"
#include "memory/stores.hpp"
#include "support/temp_home.hpp"
#include "swarm/commands.hpp"

namespace zevo::commands {
namespace {

using nlohmann::json;

// Sends one oversized text to each of five storing commands through the dispatcher, expects an
// error naming the offending field and the limit, and then checks that the local notes are still
// empty and no agent database was created.
TEST(StoredTextRows, TextsOverTheCapAreRefused) {
    testing::TempHome home;
    std::filesystem::create_directories(home.zevo_dir());
    // The local store must exist beforehand, or the listing at the end could fail for want of a
    // database rather than show an empty one.
    ASSERT_TRUE(memory::init_local_memory().ok());
    auto [tx, rx] = base::make_channel<swarm::SwarmCommand>(4);
    app::Dispatcher d(make_state(tx, SharedCells{}), 5318);
    // The cap is 1024 * 1024 = 1048576 bytes, so this is the shortest text that must be refused.
    const std::string over(1048577, 'x');
    struct Case {
        const char* command;
        json args;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"save_conversation_cmd", json{{"role", "user"}, {"content", over}}, "content too large: at most 1048576 bytes"},
        {"memory_store_local_cmd", json{{"key", "k"}, {"value", over}}, "value too large: at most 1048576 bytes"},
        {"store_user_correction", json{{"wrongAnswer", "w"}, {"correction", over}},
         "correction too large: at most 1048576 bytes"},
        {"create_autonomous_agent_cmd", json{{"name", "A"}, {"agentType", "coder"}, {"goal", over}},
         "goal too large: at most 1048576 bytes"},
        {"store_vector_memory", json{{"content", over}, {"embedding", {1.0}}}, "content too large: at most 1048576 bytes"},
    };
    for (const auto& c : cases) {
        auto r = d.invoke(c.command, c.args);
        ASSERT_FALSE(r) << c.command;
        EXPECT_EQ(r.error(), c.error) << c.command;
    }
    auto notes = d.invoke("memory_list_local_cmd", json::object());
    ASSERT_TRUE(notes) << notes.error();
    EXPECT_TRUE(notes->empty());
    // The agent command has to refuse before it creates its database.
    EXPECT_FALSE(std::filesystem::exists(home.zevo_dir() / "agents.db"));
}

}  // namespace
}  // namespace zevo::commands
