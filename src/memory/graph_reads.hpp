#pragma once
// The few columns the memory graph shows of each store, read with the stores'
// own order and a row limit, so nothing is read or decrypted that is not shown.
// Each read also stops before the row whose texts would take it past
// `max_bytes` bytes of text, so no store hands the graph more than its answer
// budget.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace zevo::memory {

using IdLabel = std::pair<std::string, std::string>;

// (skill_id, name) of the newest shared skills, as shared_memory_list_skills orders them.
Result<std::vector<IdLabel>> newest_skill_labels(std::int64_t limit, std::size_t max_bytes);
// The keys of the most recently updated notes, as memory_list_local orders them.
Result<std::vector<std::string>> newest_note_keys(std::int64_t limit, std::size_t max_bytes);
// (id, name) of the agent tasks in next-run order, as list_agent_tasks orders them.
Result<std::vector<IdLabel>> first_task_labels(std::int64_t limit, std::size_t max_bytes);

}  // namespace zevo::memory
