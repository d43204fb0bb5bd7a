#pragma once
// Scheduled agent tasks (table agent_tasks); `target` and `payload` sealed.
// Due: status exactly "pending" and next_run NULL or not later (as text)
// than the local time "YYYY-MM-DD HH:MM:SS".
#include <cstdint>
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

// "Görev kaydetme hatası: {}"; a text over the stored-text cap is refused
// ("{field} too large: at most 1048576 bytes", text_limits.hpp).
Status save_agent_task(const AgentTask& task);
// Earliest next run first, as many tasks as fit the answer budget.
Result<std::vector<AgentTask>> list_agent_tasks();
Result<std::vector<AgentTask>> get_due_tasks();
// The type of the stored task with this id, nothing when there is none;
// read by id, whatever the size of the other tasks.
Result<std::optional<std::string>> agent_task_type(const std::string& id);
// "Görev durum güncelleme hatası: {}"
Status update_task_status(const std::string& id, const std::string& status,
                          const std::optional<std::string>& last_run_result,
                          const std::optional<std::string>& next_run);
// "Görev silme hatası: {}"
Status delete_agent_task(const std::string& id);

// The scheduler's view of a row: the task and the absolute time of its next
// run (UTC seconds, column next_run_at), which rows saved through
// save_agent_task leave NULL.
struct ScheduledTaskRow {
    AgentTask task;
    std::optional<std::int64_t> next_run_at;
};
// Rows with exactly this status, earliest first, at most `limit`.
Result<std::vector<ScheduledTaskRow>> list_tasks_with_status(const std::string& status, int limit);
// Moves a row from "pending" to "running" (clearing the result and both
// next-run columns) only while it still holds these next-run values; true
// when this call made the change, so a row is claimed by one runner only.
Result<bool> claim_agent_task(const std::string& id, const std::optional<std::string>& next_run,
                              const std::optional<std::int64_t>& next_run_at);
// Sets status, result and both next-run columns. "Görev durum güncelleme hatası: {}"
Status finish_agent_task(const std::string& id, const std::string& status,
                         const std::optional<std::string>& last_run_result, const std::optional<std::string>& next_run,
                         const std::optional<std::int64_t>& next_run_at);

}  // namespace zevo::memory
