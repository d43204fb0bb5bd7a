#pragma once
// The user's autonomous agents (agents.db, table autonomous_agents): a named
// goal of a kind, a status word and a log of dated lines, with the id of the
// n8n workflow made for the agent when n8n answered at creation.
//
// Nothing here runs an agent: callers create, list, read the log, update the
// status (one write transaction, so concurrent updates lose no line) and
// delete. Every write goes through the file's group-commit writer. The log keeps its last kMaxLogLines lines of at most kMaxLogLineBytes.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace zevo::automation {

inline constexpr std::size_t kMaxLogLines = 1000;
inline constexpr std::size_t kMaxLogLineBytes = 4096;

enum class AgentType { Planner, Researcher, Coder, Executor, Monitor, Custom };

// Unicode lower-cased and compared exactly; every other text is Custom.
AgentType agent_type_from_str(std::string_view text);
// The description that goes into the agent's n8n workflow.
const char* agent_type_description(AgentType type);

struct AutonomousAgent {
    std::string agent_id;
    std::string name;
    std::string agent_type;
    std::string goal;
    std::string status;
    std::optional<std::string> workflow_id;
    std::vector<std::string> logs;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> result;
};
// All ten fields in order, nulls written.
nlohmann::ordered_json to_json(const AutonomousAgent& agent);

// The agent's n8n workflow: made at creation, removed at deletion. The n8n
// bridge installs these; without them no workflow is made.
struct AgentWorkflowHooks {
    std::function<Result<std::string>(const std::string& workflow_name, const std::string& agent_type)> create;
    std::function<Status(const std::string& workflow_id)> remove;
};
void set_agent_workflow_hooks(AgentWorkflowHooks hooks);

// {data folder}/agents.db
std::filesystem::path agents_db_path();

Result<AutonomousAgent> create_autonomous_agent(const std::string& name, const std::string& agent_type,
                                                const std::string& goal);
// Newest first, as many agents as fit the answer budget (memory/text_limits.hpp).
Result<std::vector<AutonomousAgent>> list_autonomous_agents();
// The newest lines that fit the answer budget, oldest first.
Result<std::vector<std::string>> get_agent_logs(const std::string& agent_id);
inline constexpr std::string_view kNoSuchAgent = "ajan bulunamadı";
// "Durum güncelleme hatası: {}"; an unknown agent id fails with kNoSuchAgent,
// a status over the stored-text cap is refused.
Status update_agent_status(const std::string& agent_id, const std::string& status,
                           const std::optional<std::string>& log_entry);
Status delete_autonomous_agent(const std::string& agent_id);

}  // namespace zevo::automation
