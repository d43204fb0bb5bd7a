// The memory and node rows of the command table, end to end through the
// dispatcher against fresh stores in a temporary home.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/channel.hpp"
#include "app/bridge.hpp"
#include "app/command_table.hpp"
#include "app/startup.hpp"
#include "commands/rows.hpp"
#include "core/agent_identity.hpp"
#include "commands/model_cmd.hpp"
#include "memory/stores.hpp"
#include "platform/volumes.hpp"
#include "support/temp_home.hpp"

namespace zevo::app {
using namespace ::zevo::core;
using namespace ::zevo::commands;
namespace {

using nlohmann::json;

// The dispatcher is a member, so it is built before SetUp opens the stores; the commands work on
// them only afterwards. A fatal failure in SetUp keeps the test body from running.
class IpcMemoryRows : public ::testing::Test {
protected:
    void SetUp() override {
        roots_ = testing::make_temp_dir("zevo-volumes-");
        // The new, empty folder replaces the machine's own volumes, so a key stick plugged into it
        // cannot influence the results.
        platform::set_volume_roots(std::vector<std::filesystem::path>{roots_});  // no key sticks
        unsetenv("ZEVO_ALLOW_ENV_KEYS");
        ASSERT_TRUE(memory::init_local_memory().ok());
        ASSERT_TRUE(memory::init_shared_memory().ok());
    }
    void TearDown() override {
        // The override outlives the fixture object, so it is taken back before its folder is
        // deleted; otherwise later tests would look in a folder that is gone.
        platform::set_volume_roots(std::nullopt);
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(roots_, ec);
    }

    // A failed call is reported without ending the test and yields null. A caller that expects
    // null would then pass its own check, but the failure is already recorded here.
    Value ok(const std::string& name, json args = json::object()) {
        auto r = dispatcher_.invoke(name, std::move(args));
        EXPECT_TRUE(r.ok()) << name << ": " << (r.ok() ? "" : r.error());
        return r.ok() ? r.value() : Value();
    }

    // Static because it initialises a member, before the fixture is fully built. The channel only
    // supplies the sender that make_state takes; no swarm reads from it.
    static Dispatcher make_dispatcher() {
        auto [tx, rx] = base::make_channel<swarm::SwarmCommand>(4);
        static auto keep = std::move(rx);
        return Dispatcher(make_state(tx, SharedCells{}), 5318);
    }

    // Declared first, so it is constructed before the dispatcher and destroyed after it.
    testing::TempHome home_;
    std::filesystem::path roots_;
    Dispatcher dispatcher_ = make_dispatcher();
};

TEST_F(IpcMemoryRows, LocalNoteRoundTrip) {
    EXPECT_TRUE(ok("memory_store_local_cmd", {{"key", "k"}, {"value", "v"}}).is_null());
    EXPECT_EQ(ok("memory_get_local_cmd", {{"key", "k"}}), Value("v"));
    auto list = ok("memory_list_local_cmd");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["key"], "k");
    EXPECT_EQ(list[0]["category"], "general");  // the command's default category
    EXPECT_EQ(ok("memory_list_local_cmd", {{"category", "other"}}).size(), 0u);
    EXPECT_TRUE(ok("memory_delete_local_cmd", {{"key", "k"}}).is_null());
    // Reading a deleted key is a success with null, not an error.
    EXPECT_TRUE(ok("memory_get_local_cmd", {{"key", "k"}}).is_null());
}

TEST_F(IpcMemoryRows, ConversationSaveHistoryAndSessions) {
    auto id = ok("save_conversation_cmd", {{"role", "user"}, {"content", "hello"}, {"sessionId", "s1"}});
    EXPECT_TRUE(id.is_number_integer());
    ok("save_conversation_cmd", {{"role", "assistant"}, {"content", "hi"}, {"sessionId", "s1"}});
    auto history = ok("get_conversation_history_cmd", {{"sessionId", "s1"}});
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0]["content"], "hello");  // oldest first
    EXPECT_EQ(history[1]["role"], "assistant");
    // A limit of 0 means no messages, not "no limit".
    EXPECT_EQ(ok("get_conversation_history_cmd", {{"sessionId", "s1"}, {"limit", 0}}).size(), 0u);
    EXPECT_EQ(ok("get_conversation_history_cmd").size(), 0u);  // session "default" is empty
    // Only "s1" is listed: asking for the history of "default" above must not create that session.
    EXPECT_EQ(ok("get_all_sessions_cmd"), Value::array({"s1"}));
    EXPECT_TRUE(ok("delete_session_cmd", {{"sessionId", "s1"}}).is_null());
    EXPECT_EQ(ok("get_all_sessions_cmd").size(), 0u);
}

TEST_F(IpcMemoryRows, AgentTaskRoundTrip) {
    // Fields inside the record are snake_case, while top-level arguments elsewhere, such as
    // sessionId, are camelCase.
    json task = {{"id", "t1"},        {"name", "Ping"},   {"task_type", "message"},
                 {"target", "me"},    {"payload", "hi"},  {"status", "pending"}};
    EXPECT_TRUE(ok("create_agent_task", {{"task", task}}).is_null());
    auto tasks = ok("get_agent_tasks");
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]["id"], "t1");
    EXPECT_EQ(tasks[0]["payload"], "hi");
    EXPECT_TRUE(ok("delete_agent_task", {{"id", "t1"}}).is_null());
    EXPECT_EQ(ok("get_agent_tasks").size(), 0u);
}

TEST_F(IpcMemoryRows, SkillStoreSearchListDelete) {
    // "Weather" occurs only in the name, so the lower-case search below shows that names are
    // searched without regard to case. The payload is a string holding JSON and must come back
    // unchanged.
    json skill = {{"skill_id", "sk1"},       {"skill_type", "knowledge"}, {"name", "Weather lookup"},
                  {"description", "reads forecasts"}, {"payload_json", R"({"content":"x"})"},
                  {"version", 1},            {"source_agent", "tester"},  {"created_at", ""}};
    EXPECT_TRUE(ok("shared_memory_store_skill_cmd", {{"skill", skill}}).is_null());
    auto found = ok("shared_memory_search_cmd", {{"query", "weather"}});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["skill_id"], "sk1");
    EXPECT_EQ(found[0]["payload_json"], R"({"content":"x"})");
    EXPECT_EQ(ok("shared_memory_list_skills_cmd", {{"skillType", "knowledge"}}).size(), 1u);
    EXPECT_EQ(ok("shared_memory_list_skills_cmd", {{"skillType", "tool"}}).size(), 0u);
    EXPECT_TRUE(ok("shared_memory_delete_skill_cmd", {{"skillId", "sk1"}}).is_null());
    EXPECT_EQ(ok("shared_memory_search_cmd", {{"query", "weather"}}).size(), 0u);
}

TEST_F(IpcMemoryRows, VectorStoreAndSearch) {
    ok("store_vector_memory", {{"content", "east"}, {"embedding", {1.0, 0.0}}});
    ok("store_vector_memory", {{"content", "north"}, {"embedding", {0.0, 1.0}}});
    // The query points almost due east: its dot product is 0.9 with (1, 0) and 0.1 with (0, 1).
    // With a limit of 1, only the nearer entry may come back.
    auto hits = ok("search_vector_memory", {{"queryEmbedding", {0.9, 0.1}}, {"limit", 1}});
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0]["content"], "east");
}

// Bad arguments end the call before the store is touched.
TEST_F(IpcMemoryRows, ArgumentErrorsLeaveStoresAlone) {
    // The message is a fragment looked for anywhere in the error, so a case can pin down as much
    // of the wording as it needs.
    struct Case {
        const char* name;
        json args;
        const char* message;
    };
    // A limit must be a whole number of at least 0, hence 3.5 and -1. The save_conversation_cmd
    // case has two faults, a numeric agentName and no content, and the missing required key must
    // be the one reported. The last task has an id but lacks its other fields.
    const Case cases[] = {
        {"search_vector_memory", {{"queryEmbedding", {1.0}}, {"limit", 3.5}}, "invalid args `limit`"},
        {"search_vector_memory", {{"queryEmbedding", {1.0}}, {"limit", -1}}, "invalid args `limit`"},
        {"memory_store_local_cmd", {{"key", 7}, {"value", "v"}},
         "invalid args `key` for command `memory_store_local_cmd`: invalid type: integer `7`, expected a string"},
        {"save_conversation_cmd", {{"role", "user"}, {"agentName", 1}},
         "command save_conversation_cmd missing required key content"},
        {"create_agent_task", {{"task", {{"id", "t"}}}}, "invalid args `task`"},
    };
    for (const auto& c : cases) {
        auto r = dispatcher_.invoke(c.name, c.args);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_NE(r.error().find(c.message), std::string::npos) << c.name << ": " << r.error();
    }
    // Checked after all the cases have run, so a write by any of them to notes, sessions or tasks
    // would show here.
    EXPECT_EQ(ok("memory_list_local_cmd").size(), 0u);
    EXPECT_EQ(ok("get_all_sessions_cmd").size(), 0u);
    EXPECT_EQ(ok("get_agent_tasks").size(), 0u);
}

// The state is built from default SharedCells and no swarm fills them in: the call must still
// succeed, with a placeholder id and an empty array rather than null.
TEST_F(IpcMemoryRows, NodeInfoBeforeTheSwarmStarts) {
    auto info = ok("get_node_info");
    EXPECT_EQ(info["peer_id"], "OFFLINE");
    EXPECT_EQ(info["listen_addresses"], Value::array());
}

}  // namespace
}  // namespace zevo::app
