#pragma once
// Scheduled agent tasks (table agent_tasks); `target` and `payload` sealed.
// Due: status exactly "pending" and next_run NULL or not later (as text)
// than the local time "YYYY-MM-DD HH:MM:SS".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace zevo::memory {

struct AgentTask {
    std::string id;
    std::string name;
    std::optional<std::string> description;
    std::string task_type;
    std::string target;
    std::string payload;
    std::optional<std::string> cron_expression;
    std::optional<std::string> next_run;
    std::string status;
    std::optional<std::string> last_run_result;
};
// All ten keys in field order, absent optionals as null.
nlohmann::ordered_json to_json(const AgentTask& task);

// Strict JSON reading: the six required keys must be present, the four
// optional ones may be missing or null, repeated keys are refused.
Result<AgentTask> agent_task_from_json(std::string_view text);
Result<AgentTask> agent_task_from_value(const nlohmann::json& value);

// "Görev kaydetme hatası: {}"
Status save_agent_task(const AgentTask& task);
Result<std::vector<AgentTask>> list_agent_tasks();
Result<std::vector<AgentTask>> get_due_tasks();
// "Görev durum güncelleme hatası: {}"
Status update_task_status(const std::string& id, const std::string& status,
                          const std::optional<std::string>& last_run_result,
                          const std::optional<std::string>& next_run);
// "Görev silme hatası: {}"
Status delete_agent_task(const std::string& id);

}  // namespace zevo::memory
