#pragma once
// Memory commands of the IPC table (and the HTTP routes): thin wrappers that
// put the defaults on the memory store operations and return their results
// and error texts unchanged. All synchronous; each opens its own connection.
//
//   store_vector_memory(content, embedding)                 -> Status
//   save_conversation_cmd(role, content, agentName?, sessionId?)
//                                                           -> Result<int64_t> (new row id)
//       agentName defaults to the persona's current name, sessionId to "default"
//   memory_store_local_cmd(key, value, category?)           -> Status; category defaults to "general"
//   shared_memory_search_cmd(query)                         -> Result<vector<SharedSkill>>
//   get_conversation_history_cmd(sessionId?, limit?)        -> Result<vector<ConversationEntry>>
//       sessionId defaults to "default", limit to 50
//   shared_memory_store_skill_cmd(skill)                    -> Status
//   shared_memory_delete_skill_cmd(skillId)                 -> Status
//
// Defaults apply only when an argument is absent (nullopt); an empty text is
// passed on. Decoding of IPC arguments (a negative or fractional limit, a
// skill object without its required fields) is the command table's.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "commands/rows.hpp"
#include "memory/conversations.hpp"
#include "memory/skills.hpp"

namespace zevo::commands {

inline constexpr std::uint64_t DEFAULT_HISTORY_LIMIT = 50;

// Replaces the source of the persona's current name (default: the identity
// module's `get_agent_name`); an empty function restores the default.
void set_agent_name_source(std::function<std::string()> source);

Status store_vector_memory(const std::string& content, const std::vector<float>& embedding);
Result<std::int64_t> save_conversation_cmd(const std::string& role, const std::string& content,
                                           const std::optional<std::string>& agent_name,
                                           const std::optional<std::string>& session_id);
Status memory_store_local_cmd(const std::string& key, const std::string& value,
                              const std::optional<std::string>& category);
Result<std::vector<memory::SharedSkill>> shared_memory_search_cmd(const std::string& query);
Result<std::vector<memory::ConversationEntry>> get_conversation_history_cmd(
    const std::optional<std::string>& session_id, const std::optional<std::uint64_t>& limit);
Status shared_memory_store_skill_cmd(const memory::SharedSkill& skill);
Status shared_memory_delete_skill_cmd(const std::string& skill_id);

const std::vector<Row>& memory_rows();

}  // namespace zevo::commands
