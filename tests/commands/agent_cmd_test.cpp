// The agent command rows through the real dispatcher.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "app/command_table.hpp"
#include "base/channel.hpp"
#include "support/temp_home.hpp"

namespace zevo::commands {
namespace {

using nlohmann::json;

TEST(AgentRows, ManageAnAgentThroughTheDispatcher) {
    testing::TempHome home;
    std::filesystem::create_directories(home.zevo_dir());
    auto [tx, rx] = base::make_channel<swarm::SwarmCommand>(4);
    app::Dispatcher d(make_state(tx, SharedCells{}), 5318);

    auto made = d.invoke("create_autonomous_agent_cmd", json{{"name", "A"}, {"agentType", "coder"}, {"goal", "g"}});
    ASSERT_TRUE(made) << made.error();
    const std::string id = made->at("agent_id");
    EXPECT_EQ(made->at("status"), "pending");
    EXPECT_TRUE(made->at("workflow_id").is_null());

    EXPECT_TRUE(d.invoke("update_agent_status_cmd", json{{"agentId", id}, {"status", "running"}})->is_null());
    EXPECT_TRUE(d.invoke("update_agent_status_cmd",
                         json{{"agentId", id}, {"status", "done"}, {"logEntry", "ok"}})->is_null());
    auto logs = d.invoke("get_agent_logs_cmd", json{{"agentId", id}});
    ASSERT_TRUE(logs);
    ASSERT_EQ(logs->size(), 2u);
    auto list = d.invoke("list_autonomous_agents_cmd", json::object());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->at(0).at("status"), "done");
    EXPECT_TRUE(d.invoke("delete_autonomous_agent_cmd", json{{"agentId", id}})->is_null());
    EXPECT_TRUE(d.invoke("list_autonomous_agents_cmd", json::object())->empty());
    EXPECT_EQ(d.invoke("get_agent_logs_cmd", json{{"agentId", id}}).error(), "Query returned no rows");
}

TEST(AgentRows, MissingKeyRunsNothing) {
    testing::TempHome home;
    std::filesystem::create_directories(home.zevo_dir());
    auto [tx, rx] = base::make_channel<swarm::SwarmCommand>(4);
    app::Dispatcher d(make_state(tx, SharedCells{}), 5318);
    const std::vector<std::pair<std::string, json>> calls = {
        {"create_autonomous_agent_cmd", json{{"name", "A"}, {"goal", "g"}}},
        {"delete_autonomous_agent_cmd", json::object()},
        {"get_agent_logs_cmd", json::object()},
        {"update_agent_status_cmd", json{{"agentId", "x"}}},
    };
    for (const auto& [name, args] : calls) {
        auto r = d.invoke(name, args);
        ASSERT_FALSE(r) << name;
        EXPECT_NE(r.error().find("invalid args `"), std::string::npos) << r.error();
    }
    EXPECT_FALSE(std::filesystem::exists(home.zevo_dir() / "agents.db"));
}

}  // namespace
}  // namespace zevo::commands
