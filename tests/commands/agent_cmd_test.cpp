// The agent command rows through the real dispatcher.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <thread>

#include "app/command_table.hpp"
#include "automation/n8n_bridge.hpp"
#include "base/channel.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_programs.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "swarm/commands.hpp"

namespace zevo::commands {
namespace {

using nlohmann::json;

// One agent goes through its whole life here: the agent_id returned by create is passed to each
// later call that needs one, so the steps depend on their order.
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

    // Arrow access on the result needs a value, so this line expects success as well as a JSON
    // null answer.
    EXPECT_TRUE(d.invoke("update_agent_status_cmd", json{{"agentId", id}, {"status", "running"}})->is_null());
    EXPECT_TRUE(d.invoke("update_agent_status_cmd",
                         json{{"agentId", id}, {"status", "done"}, {"logEntry", "ok"}})->is_null());
    auto logs = d.invoke("get_agent_logs_cmd", json{{"agentId", id}});
    ASSERT_TRUE(logs);
    // Two entries are expected although a single call passed a logEntry, so the log is not just a
    // list of the logEntry texts.
    ASSERT_EQ(logs->size(), 2u);
    auto list = d.invoke("list_autonomous_agents_cmd", json::object());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    // The later update wins: the status went from pending to running to done.
    EXPECT_EQ(list->at(0).at("status"), "done");
    EXPECT_TRUE(d.invoke("delete_autonomous_agent_cmd", json{{"agentId", id}})->is_null());
    EXPECT_TRUE(d.invoke("list_autonomous_agents_cmd", json::object())->empty());
    // After the delete, listing gives an empty array while reading the logs of the gone id is an
    // error. Callers have to handle both forms of "nothing there".
    EXPECT_EQ(d.invoke("get_agent_logs_cmd", json{{"agentId", id}}).error(), "Query returned no rows");
}

// Argument checks must come before any work. Each call leaves out a required key and must fail
// with the argument error, and the last check shows that no database file was created on the way.
TEST(AgentRows, MissingKeyRunsNothing) {
    testing::TempHome home;
    // With the folder in place, the absence of agents.db at the end cannot be put down to a
    // missing parent folder.
    std::filesystem::create_directories(home.zevo_dir());
    auto [tx, rx] = base::make_channel<swarm::SwarmCommand>(4);
    app::Dispatcher d(make_state(tx, SharedCells{}), 5318);
    // The first call lacks agentType and the last lacks status, so a partly filled object is
    // refused just like an empty one.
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

// The n8n rows against a fake n8n on loopback and fake programs.
class N8nRows : public ::testing::Test {
protected:
    void SetUp() override {
        progs.isolate(false);
        progs.add_simple("which", "", 1);
        std::filesystem::create_directories(home.zevo_dir());
    }
    testing::TempHome home;
    testing::FakePrograms progs;
    testing::FakeHttpServer n8n;
    // Members are built in declaration order, so the server is listening before its address goes
    // into the environment, and the dispatcher comes last. Keep that order: url and d read the
    // members above them.
    testing::ScopedEnv url{"ZEVO_N8N_URL", n8n.url()};
    // Held as a pair because structured bindings cannot be class members. It also keeps the
    // receiver alive as long as the dispatcher.
    std::pair<base::Sender<swarm::SwarmCommand>, base::Receiver<swarm::SwarmCommand>> ch =
        base::make_channel<swarm::SwarmCommand>(4);
    app::Dispatcher d{make_state(ch.first, SharedCells{}), 5318};
};

// The fake server has no answers registered, so n8n counts as not running. Listing then gives an
// empty array, whereas deleting is an error, and start still returns its notice.
TEST_F(N8nRows, NothingInstalled) {
    auto status = d.invoke("n8n_get_status_cmd", json::object());
    ASSERT_TRUE(status) << status.error();
    // nlohmann::json keeps object keys sorted, so comparing the whole dumped text is stable.
    EXPECT_EQ(status->dump(), R"({"installed":false,"running":false,"url":")" + n8n.url() + R"(","version":null})");
    EXPECT_EQ(d.invoke("n8n_start_cmd", json::object()).value(), "n8n başlatılıyor (port " + std::to_string(n8n.port()) + ")...");
    EXPECT_EQ(d.invoke("n8n_install_cmd", json::object()).error(), "npm bulunamadı: n8n kurulamaz");
    EXPECT_TRUE(d.invoke("n8n_stop_cmd", json::object())->is_null());
    EXPECT_TRUE(d.invoke("n8n_list_workflows_cmd", json::object())->empty());
    EXPECT_EQ(d.invoke("n8n_delete_workflow_cmd", json{{"workflowId", "1"}}).error(), "n8n çalışmıyor.");
}

TEST_F(N8nRows, WorkflowsThroughTheDispatcher) {
    n8n.on("GET", "/healthz", testing::FakeAnswer::json("{}"));
    n8n.on("GET", "/api/v1/workflows", testing::FakeAnswer::json(R"({"data":[{"name":"w","id":"1"}]})"));
    n8n.on("POST", "/api/v1/workflows", testing::FakeAnswer::json(R"({"id":"9"})"));
    n8n.on("DELETE", "/api/v1/workflows/9", testing::FakeAnswer::text(""));
    // The answer has status 400 and its keys out of order. The trigger row still returns the body
    // as its result, written out again with sorted keys: {"b":1,"a":[]} becomes {"a":[],"b":1}.
    n8n.on("POST", "/api/v1/workflows/9/execute", testing::FakeAnswer::json(R"({"b":1,"a":[]})", 400));

    EXPECT_EQ(d.invoke("n8n_list_workflows_cmd", json::object())->dump(), R"([{"id":"1","name":"w"}])");
    EXPECT_EQ(*d.invoke("n8n_create_workflow_cmd", json{{"name", "w"}, {"agentType", "Coder"}}), "9");
    // The agent type is checked, not passed on as free text: "Coder" is accepted above, while an
    // n8n template expression is refused.
    EXPECT_EQ(d.invoke("n8n_create_workflow_cmd", json{{"name", "w"}, {"agentType", "{{$env.HOME}}"}}).error(),
              "Geçersiz ajan türü");
    EXPECT_EQ(*d.invoke("n8n_trigger_workflow_cmd", json{{"workflowId", "9"}, {"inputData", {{"goal", "g"}}}}),
              R"({"a":[],"b":1})");
    EXPECT_TRUE(d.invoke("n8n_delete_workflow_cmd", json{{"workflowId", "9"}})->is_null());

    // The count is taken after the valid calls, so the closing comparison shows that calls with
    // missing keys send nothing to n8n.
    const auto before = n8n.request_count();
    for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
             {"n8n_create_workflow_cmd", json{{"name", "w"}}},
             {"n8n_delete_workflow_cmd", json::object()},
             {"n8n_trigger_workflow_cmd", json{{"workflowId", "9"}}}}) {
        auto r = d.invoke(name, args);
        ASSERT_FALSE(r) << name;
        EXPECT_NE(r.error().find("invalid args `"), std::string::npos) << r.error();
    }
    EXPECT_EQ(n8n.request_count(), before);
}

TEST_F(N8nRows, StartAndInstallNotices) {
    // With exec the sleep takes over the shell's process, so ending that one process leaves no
    // child behind.
    progs.add("n8n", "exec /bin/sleep 60\n");
    auto started = d.invoke("n8n_start_cmd", json::object());
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, "n8n başlatılıyor (port " + std::to_string(n8n.port()) + ")...");
    EXPECT_TRUE(d.invoke("n8n_stop_cmd", json::object())->is_null());
    // npm is added just before the install call, since without it the install row answers with the
    // error seen in NothingInstalled.
    progs.add_simple("npm", "");
    // The install goes on after the row has answered. The loop below waits for it to end, so that
    // the fake programs and the temporary home are not torn down under a running install.
    EXPECT_EQ(*d.invoke("n8n_install_cmd", json::object()),
              "n8n kurulumu başlatıldı (arka planda). Birkaç dakika sürebilir.");
    while (automation::n8n_install_running()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace zevo::commands
