#include "commands/memory_cmd.hpp"

#include <limits>
#include <mutex>

#include "core/agent_identity.hpp"
#include "memory/notes.hpp"
#include "memory/vector_memory.hpp"

namespace zevo::commands {

namespace {
std::mutex g_mutex;
std::function<std::string()> g_agent_name;

std::string current_agent_name() {
    std::function<std::string()> source;
    {
        std::lock_guard lock(g_mutex);
        source = g_agent_name;
    }
    return source ? source() : core::get_agent_name();
}
}  // namespace

void set_agent_name_source(std::function<std::string()> source) {
    std::lock_guard lock(g_mutex);
    g_agent_name = std::move(source);
}

Status store_vector_memory(const std::string& content, const std::vector<float>& embedding) {
    return memory::save_vector_memory(content, embedding);
}

Result<std::int64_t> save_conversation_cmd(const std::string& role, const std::string& content,
                                           const std::optional<std::string>& agent_name,
                                           const std::optional<std::string>& session_id) {
    return memory::save_conversation(role, content, agent_name ? *agent_name : current_agent_name(),
                                     session_id.value_or("default"));
}

Status memory_store_local_cmd(const std::string& key, const std::string& value,
                              const std::optional<std::string>& category) {
    return memory::memory_store_local(key, value, category.value_or("general"));
}

Result<std::vector<memory::SharedSkill>> shared_memory_search_cmd(const std::string& query) {
    return memory::shared_memory_search(query);
}

Result<std::vector<memory::ConversationEntry>> get_conversation_history_cmd(
    const std::optional<std::string>& session_id, const std::optional<std::uint64_t>& limit) {
    const std::uint64_t n = limit.value_or(DEFAULT_HISTORY_LIMIT);
    // A limit beyond the signed range means "all", as a negative SQLite limit does.
    const std::int64_t bound = n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                   ? -1
                                   : static_cast<std::int64_t>(n);
    return memory::get_conversation_history(session_id.value_or("default"), bound);
}

Status shared_memory_store_skill_cmd(const memory::SharedSkill& skill) {
    return memory::shared_memory_store_skill(skill);
}

Status shared_memory_delete_skill_cmd(const std::string& skill_id) {
    return memory::shared_memory_delete_skill(skill_id);
}

}  // namespace zevo::commands
