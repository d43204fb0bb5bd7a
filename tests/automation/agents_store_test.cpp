// The autonomous agents store on a temporary data folder, with the n8n
// workflow hooks replaced by recording fakes.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <vector>

#include "automation/agents_store.hpp"
#include "memory/sqlite_db.hpp"
#include "support/temp_home.hpp"

namespace zevo::automation {
namespace {

// Runs the agent store's create, list, status, log and delete calls against a real SQLite file in
// a temporary home. SetUp creates the data folder, which the store needs before it can open its
// database. TearDown puts empty workflow hooks back, since the fakes capture this fixture and must
// not outlive it. Tests that want n8n install the fakes first and then read created and deleted;
// the others run without hooks. Rows, dates or triggers that the public calls would not produce
// are planted through a second connection to the same file.
class AgentsStore : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(home.zevo_dir()); }
    void TearDown() override { set_agent_workflow_hooks({}); }
    // n8n answers creations with "wf-N" and records deletions.
    void fake_n8n(bool answers = true) {
        // The name is recorded before the refusal, so a failed creation still shows up in created.
        // The id comes from the list size after the push: the first call answers "wf-1".
        set_agent_workflow_hooks({[this, answers](const std::string& name, const std::string& kind) -> Result<std::string> {
                                      std::lock_guard lock(m);
                                      created.push_back(name + "|" + kind);
                                      if (!answers) return Result<std::string>::fail("n8n çalışmıyor");
                                      return "wf-" + std::to_string(created.size());
                                  },
                                  [this](const std::string& id) -> Status {
                                      std::lock_guard lock(m);
                                      deleted.push_back(id);
                                      return {};
                                  }});
    }
    void sql(const char* statement) {
        auto db = memory::Db::open(agents_db_path());
        // A failed ASSERT leaves only this helper; the calling test records the failure and
        // carries on.
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec(statement)) << statement;
    }
    testing::TempHome home;
    std::mutex m;
    std::vector<std::string> created, deleted;
};

TEST_F(AgentsStore, KindsFromText) {
    // Letter case is ignored but spaces are not trimmed, so "coder " falls through to Custom like
    // any unknown word.
    const std::vector<std::pair<std::string, AgentType>> cases = {
        {"planner", AgentType::Planner}, {"RESEARCHER", AgentType::Researcher}, {"Coder", AgentType::Coder},
        {"executor", AgentType::Executor}, {"monitor", AgentType::Monitor},   {"custom", AgentType::Custom},
        {"", AgentType::Custom},           {"coder ", AgentType::Custom},      {"yazar", AgentType::Custom}};
    for (const auto& [text, kind] : cases) EXPECT_EQ(agent_type_from_str(text), kind) << text;
    EXPECT_STREQ(agent_type_description(AgentType::Coder), "Kod yazar, hata ayıklar ve refactor eder");
    EXPECT_STREQ(agent_type_description(agent_type_from_str("x")), "Kullanıcı tanımlı özel ajan");
}

TEST_F(AgentsStore, FreshListThenCreateWithoutN8n) {
    // Nothing has been stored yet, so the list call itself has to cope with a database that does
    // not exist.
    auto empty = list_autonomous_agents();
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());

    auto a = create_autonomous_agent("Ayşe", "Coder", "hedef");
    ASSERT_TRUE(a) << a.error();
    // The pattern is a version 4 UUID: the third group starts with 4, the fourth with 8, 9, a or
    // b.
    EXPECT_TRUE(std::regex_match(a->agent_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(a->status, "pending");
    EXPECT_FALSE(a->workflow_id);
    ASSERT_EQ(a->logs.size(), 1u);
    EXPECT_TRUE(std::regex_match(a->logs[0], std::regex(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00\] Ajan oluşturuldu)")));
    EXPECT_EQ(a->created_at, a->updated_at);
    const auto j = to_json(*a);
    EXPECT_EQ(j.dump().find("\"workflow_id\":null"), j.dump().find("\"workflow_id\""));
    // at() throws on a missing key, so the field must be present and null, not left out.
    EXPECT_TRUE(j.at("result").is_null());

    auto listed = list_autonomous_agents();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    const auto& row = listed->front();
    // The kind is stored as the caller typed it; "Coder" is not folded to lower case.
    EXPECT_EQ(row.agent_type, "Coder");
    // The listed creation time has a space and no offset, unlike the ISO stamps inside the log
    // lines.
    EXPECT_TRUE(std::regex_match(row.created_at, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
    ASSERT_EQ(row.logs.size(), 1u);
    // The stored line also carries name and kind, which the line in the returned agent does not.
    EXPECT_NE(row.logs[0].find("] Ajan oluşturuldu: Ayşe (Coder)"), std::string::npos);
}

TEST_F(AgentsStore, WorkflowMadeAtCreationAndRemovedAtDeletion) {
    fake_n8n();
    auto a = create_autonomous_agent("n", "monitor", "g");
    ASSERT_TRUE(a);
    ASSERT_EQ(created.size(), 1u);
    // The workflow name holds the first eight characters of the agent id, so the id has to exist
    // before the hook is called.
    EXPECT_EQ(created[0], "ZEVO-monitor-" + a->agent_id.substr(0, 8) + "|monitor");
    EXPECT_EQ(a->workflow_id, "wf-1");
    ASSERT_TRUE(delete_autonomous_agent(a->agent_id));
    // Deletion is given only the agent id, so the workflow id must be read from the row before the
    // row goes.
    EXPECT_EQ(deleted, std::vector<std::string>{"wf-1"});
    EXPECT_TRUE(list_autonomous_agents()->empty());
    // Unknown ids: deleting succeeds and changes nothing; an update says it found no agent.
    EXPECT_TRUE(delete_autonomous_agent("none"));
    EXPECT_FALSE(update_agent_status("none", "done", "x"));
    EXPECT_EQ(deleted.size(), 1u);
    EXPECT_EQ(get_agent_logs("none").error(), "Query returned no rows");

    // A refusing n8n does not fail the creation; the agent is kept without a workflow.
    fake_n8n(false);
    auto b = create_autonomous_agent("n", "planner", "g");
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->workflow_id);
}

TEST_F(AgentsStore, FailedInsertTakesBackTheWorkflow) {
    fake_n8n();
    // Listing first creates the table; without it the trigger below would have nothing to attach
    // to.
    ASSERT_TRUE(list_autonomous_agents());
    // The workflow is made before the insert, so when this trigger aborts the insert the store has
    // to delete "wf-1" again, or it would stay in n8n with no agent. The text 'dolu' comes back as
    // the end of the error.
    sql("CREATE TRIGGER refuse BEFORE INSERT ON autonomous_agents BEGIN SELECT RAISE(ABORT, 'dolu'); END");
    auto a = create_autonomous_agent("n", "coder", "g");
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "Ajan kayıt hatası: dolu");
    EXPECT_EQ(deleted, std::vector<std::string>{"wf-1"});
}

TEST_F(AgentsStore, StatusUpdatesAndLogs) {
    auto a = create_autonomous_agent("n", "coder", "g");
    ASSERT_TRUE(a);
    // Without a message only the status changes, and the log keeps its single creation line.
    ASSERT_TRUE(update_agent_status(a->agent_id, "running", std::nullopt));
    auto logs = get_agent_logs(a->agent_id);
    ASSERT_TRUE(logs);
    EXPECT_EQ(logs->size(), 1u);
    EXPECT_EQ(list_autonomous_agents()->front().status, "running");
    EXPECT_NE(list_autonomous_agents()->front().updated_at.find("+00:00"), std::string::npos);

    // Quotes and a non-ASCII letter check that the line survives being written to and read from
    // the JSON column.
    ASSERT_TRUE(update_agent_status(a->agent_id, "done", "bitti \"ü\""));
    logs = get_agent_logs(a->agent_id);
    ASSERT_EQ(logs->size(), 2u);
    EXPECT_NE(logs->back().find("] bitti \"ü\""), std::string::npos);

    // A log that is not a list of texts: the list shows none, the read fails,
    // the next update starts over.
    sql("UPDATE autonomous_agents SET logs = '{bozuk'");
    EXPECT_TRUE(list_autonomous_agents()->front().logs.empty());
    EXPECT_FALSE(get_agent_logs(a->agent_id));
    ASSERT_TRUE(update_agent_status(a->agent_id, "x", "yeni"));
    // One line, not two: the unreadable text is dropped and only "yeni" remains.
    EXPECT_EQ(get_agent_logs(a->agent_id)->size(), 1u);
}

// An update reports what it did not store: an unknown agent, a status over the cap.
TEST_F(AgentsStore, UpdatesOfUnknownAgentsOrOversizeStatusesFail) {
    auto a = create_autonomous_agent("n", "coder", "g");
    ASSERT_TRUE(a);
    EXPECT_EQ(update_agent_status("yok", "running", "satır").error(),
              "Durum güncelleme hatası: " + std::string(kNoSuchAgent));
    // One byte over the cap of 1048576. The refusal must come before any write, as the unchanged
    // "pending" below shows.
    EXPECT_EQ(update_agent_status(a->agent_id, std::string(1048577, 's'), std::nullopt).error(),
              "status too large: at most 1048576 bytes");
    EXPECT_EQ(list_autonomous_agents()->front().status, "pending");
    EXPECT_EQ(get_agent_logs(a->agent_id)->size(), 1u);
}

// Lists and logs stop at 4 MiB of JSON as sent: control characters count
// the six bytes they take escaped.
TEST_F(AgentsStore, ListsAndLogsStayWithinTheAnswerBudget) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(create_autonomous_agent(std::string(1048576, '\x01'), "coder", "g"));
    EXPECT_TRUE(list_autonomous_agents()->empty());  // one alone is 6 MiB written as JSON
    auto a = create_autonomous_agent("n", "coder", "g");
    ASSERT_TRUE(a);
    // Listed creation times have whole seconds, so agents made in quick succession could tie.
    // Backdating the big ones puts "n" firmly in front.
    sql("UPDATE autonomous_agents SET created_at = '2000-01-01T00:00:00+00:00' WHERE name != 'n'");
    EXPECT_EQ(list_autonomous_agents()->size(), 1u);  // the newest first: the list ends before the others
    std::vector<std::string> lines(kMaxLogLines, std::string(kMaxLogLineBytes, '\x02'));
    // The dump writes each control character as an escape and holds no single quote, so it fits
    // inside the SQL literal.
    sql(("UPDATE autonomous_agents SET logs = '" + nlohmann::json(lines).dump() + "' WHERE agent_id = '" +
         a->agent_id + "'").c_str());
    auto logs = get_agent_logs(a->agent_id);
    ASSERT_TRUE(logs);
    EXPECT_GT(logs->size(), 100u);
    // Fewer lines than were stored proves the budget did the cutting, not the line cap.
    EXPECT_LT(logs->size(), kMaxLogLines);
    EXPECT_LE(nlohmann::json(*logs).dump().size(), 4u << 20);
}

TEST_F(AgentsStore, LogIsBoundedInLinesAndBytes) {
    auto a = create_autonomous_agent("n", "coder", "g");
    ASSERT_TRUE(a);
    std::vector<std::string> many(kMaxLogLines + 5, "eski");
    // Five lines over the cap plus the new one make six too many; the update must trim to exactly
    // kMaxLogLines and keep its own line last.
    sql(("UPDATE autonomous_agents SET logs = '" + nlohmann::json(many).dump() + "'").c_str());
    ASSERT_TRUE(update_agent_status(a->agent_id, "s", std::string(10000, 'x') + "ş"));
    auto logs = get_agent_logs(a->agent_id);
    ASSERT_TRUE(logs);
    EXPECT_EQ(logs->size(), kMaxLogLines);
    EXPECT_EQ(logs->back().size(), kMaxLogLineBytes);
}

TEST_F(AgentsStore, ConcurrentUpdatesKeepEveryLine) {
    auto a = create_autonomous_agent("n", "coder", "g");
    ASSERT_TRUE(a);
    std::vector<std::future<Status>> runs;
    // All lines of an agent share one JSON column, so two updates that start from the same old
    // list would lose a line. Fifty updates and the creation line must give 51.
    for (int i = 0; i < 50; ++i)
        runs.push_back(std::async(std::launch::async,
                                  [&, i] { return update_agent_status(a->agent_id, "s", "satır " + std::to_string(i)); }));
    for (auto& r : runs) EXPECT_TRUE(r.get());
    EXPECT_EQ(get_agent_logs(a->agent_id)->size(), 51u);
}

TEST_F(AgentsStore, MissingDataFolderFailsEveryOperation) {
    std::filesystem::remove_all(home.zevo_dir());
    const std::string prefix = "DB bağlantı hatası: ";
    // rfind with position 0 tests for a prefix. Deleting an unknown id normally succeeds, so a
    // failure here can only come from opening the database.
    EXPECT_EQ(list_autonomous_agents().error().rfind(prefix, 0), 0u);
    EXPECT_EQ(create_autonomous_agent("n", "c", "g").error().rfind(prefix, 0), 0u);
    EXPECT_EQ(update_agent_status("i", "s", std::nullopt).error().rfind(prefix, 0), 0u);
    EXPECT_EQ(delete_autonomous_agent("i").error().rfind(prefix, 0), 0u);
    EXPECT_EQ(get_agent_logs("i").error().rfind(prefix, 0), 0u);
}

}  // namespace
}  // namespace zevo::automation
