/*
 * Serves the memory commands: conversations, local notes, shared skills, agent tasks and vector
 * memory. Handlers decode the arguments, and the public functions in the middle fill in defaults
 * before calling the memory module, so callers that skip the handlers get the same defaults. Notes
 * that hold integration settings are masked on their way out. The one piece of shared state is the
 * replaceable source of the agent's name, guarded by a mutex.
 */
#include "commands/memory_cmd.hpp"

#include <limits>
#include <mutex>

#include "automation/integration_settings.hpp"
#include "core/agent_identity.hpp"
#include "commands/node_cmd.hpp"
#include "memory/agent_tasks.hpp"
#include "memory/notes.hpp"
#include "memory/vector_memory.hpp"

namespace zevo::commands {

namespace {
// Guards g_agent_name; hold it for reading as well as for replacing the function.
std::mutex g_mutex;
// Empty means that the name comes from core::get_agent_name.
std::function<std::string()> g_agent_name;

// Copies the function under the lock and calls it after the lock is released. Calling it while
// locked would deadlock if the source itself called set_agent_name_source, because std::mutex is
// not recursive, and a slow source would hold up other threads.
std::string current_agent_name() {
    std::function<std::string()> source;
    {
        std::lock_guard lock(g_mutex);
        source = g_agent_name;
    }
    return source ? source() : core::get_agent_name();
}
}  // namespace

// A call already under way may still finish with the previous source, as it works on its own copy.
// Whatever the old function captured must therefore stay valid a little beyond this call.
void set_agent_name_source(std::function<std::string()> source) {
    std::lock_guard lock(g_mutex);
    g_agent_name = std::move(source);
}

Status store_vector_memory(const std::string& content, const std::vector<float>& embedding) {
    return memory::save_vector_memory(content, embedding);
}

// The current name is looked up only when agent_name is absent. A given name, even an empty one,
// is stored as it is and the name source is not called.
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

// Maps the unsigned limit to the signed one the store takes: absent gives 50, 0 stays 0,
// 9223372036854775807 still fits, and 9223372036854775808 becomes -1. The range test must come
// before the cast, which would otherwise turn large limits into arbitrary-looking negative ones.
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

namespace {

// agent_task_from_value builds the record from the "task" argument, so the field rules for a task
// belong to that decoder.
InvokeResult h_create_agent_task(Ctx& c) {
    ARG(task, c.args.record<memory::AgentTask>("task", memory::agent_task_from_value));
    return from_status(memory::save_agent_task(task));
}

InvokeResult h_delete_agent_task(Ctx& c) {
    ARG(id, c.args.str("id"));
    return from_status(memory::delete_agent_task(id));
}

InvokeResult h_delete_session(Ctx& c) {
    ARG(session, c.args.str("sessionId"));
    return from_status(memory::delete_conversation_session(session));
}

InvokeResult h_generate_local_embeddings(Ctx& c) {
    ARG(prompt, c.args.str("prompt"));
    return from_result(generate_local_embeddings(prompt));
}

InvokeResult h_get_agent_tasks(Ctx&) { return from_list(memory::list_agent_tasks()); }

InvokeResult h_get_all_sessions(Ctx&) { return from_result(memory::get_all_sessions()); }

// Both optionals are passed on undecided; get_conversation_history_cmd applies the defaults, which
// keeps them in one place.
InvokeResult h_get_conversation_history(Ctx& c) {
    ARG(session, c.args.opt_str("sessionId"));
    ARG(limit, c.args.opt_u64("limit"));
    return from_list(get_conversation_history_cmd(session, limit));
}

InvokeResult h_memory_delete_local(Ctx& c) {
    ARG(key, c.args.str("key"));
    return from_status(memory::memory_delete_local(key));
}

// A note's value as the window may see it: the integration settings with
// their secrets masked, everything else as stored.
std::string shown_value(const std::string& key, const std::string& value) {
    // A key with no secret fields marks an ordinary note, returned exactly as stored. For the
    // others the text is the dump of the masked JSON, so its spacing may differ from the stored
    // text.
    if (automation::integration_secret_keys(key).empty()) return value;
    return automation::mask_secrets(key, value).dump();
}

// Has three outcomes: a store failure gives the error, a missing key gives null, and a found note
// gives its text. A note holding an empty text is thus distinct from a missing one.
InvokeResult h_memory_get_local(Ctx& c) {
    ARG(key, c.args.str("key"));
    auto r = memory::memory_get_local(key);
    if (!r) return InvokeResult::fail(r.error());
    if (!r.value()) return Value(nullptr);
    return Value(shown_value(key, *r.value()));
}

InvokeResult h_memory_list_local(Ctx& c) {
    ARG(category, c.args.opt_str("category"));
    auto rows = memory::memory_list_local(category);
    // Masking has to happen before from_list builds the reply. It changes only the fetched rows,
    // not the store, and on failure the loop is skipped so that from_list can report the error.
    if (rows) for (auto& row : *rows) row.value = shown_value(row.key, row.value);
    return from_list(rows);
}

// Goes through memory_store_local_cmd and not straight to the store, because that is where an
// absent category becomes "general".
InvokeResult h_memory_store_local(Ctx& c) {
    ARG(key, c.args.str("key"));
    ARG(value, c.args.str("value"));
    ARG(category, c.args.opt_str("category"));
    return from_status(memory_store_local_cmd(key, value, category));
}

InvokeResult h_save_conversation(Ctx& c) {
    ARG(role, c.args.str("role"));
    ARG(content, c.args.str("content"));
    ARG(agent, c.args.opt_str("agentName"));
    ARG(session, c.args.opt_str("sessionId"));
    return from_result(save_conversation_cmd(role, content, agent, session));
}

InvokeResult h_search_vector_memory(Ctx& c) {
    ARG(query, c.args.f32_array("queryEmbedding"));
    ARG(limit, c.args.u64("limit"));
    return from_list(memory::search_vector_memory(query, limit));
}

InvokeResult h_shared_memory_delete_skill(Ctx& c) {
    ARG(id, c.args.str("skillId"));
    return from_status(shared_memory_delete_skill_cmd(id));
}

InvokeResult h_shared_memory_list_skills(Ctx& c) {
    ARG(type, c.args.opt_str("skillType"));
    return from_list(memory::shared_memory_list_skills(type));
}

InvokeResult h_shared_memory_search(Ctx& c) {
    ARG(query, c.args.str("query"));
    return from_list(shared_memory_search_cmd(query));
}

InvokeResult h_shared_memory_store_skill(Ctx& c) {
    ARG(skill, c.args.record<memory::SharedSkill>("skill", memory::shared_skill_from_value));
    return from_status(shared_memory_store_skill_cmd(skill));
}

// The size test is strict, so exactly MAX_EMBEDDING_VALUES numbers are accepted. When no size can
// be told it counts as 0 and passes, which leaves the judgement to f32_array.
InvokeResult h_store_vector_memory(Ctx& c) {
    ARG(content, c.args.str("content"));
    // The length first: an embedding longer than the model's is never converted.
    if (c.args.array_size("embedding").value_or(0) > memory::MAX_EMBEDDING_VALUES)
        return InvokeResult::fail(memory::embedding_too_large_text());
    ARG(embedding, c.args.f32_array("embedding"));
    return from_status(store_vector_memory(content, embedding));
}

}  // namespace

// All rows are Sync, and only the embedding generator carries kComputeLimit. Some command names
// end in _cmd and others do not; callers depend on the exact text.
const std::vector<Row>& memory_rows() {
    static const std::vector<Row> rows = {
        {"create_agent_task", Mode::Sync, h_create_agent_task},
        {"delete_agent_task", Mode::Sync, h_delete_agent_task},
        {"delete_session_cmd", Mode::Sync, h_delete_session},
        {"generate_local_embeddings", Mode::Sync, h_generate_local_embeddings, kComputeLimit},
        {"get_agent_tasks", Mode::Sync, h_get_agent_tasks},
        {"get_all_sessions_cmd", Mode::Sync, h_get_all_sessions},
        {"get_conversation_history_cmd", Mode::Sync, h_get_conversation_history},
        {"memory_delete_local_cmd", Mode::Sync, h_memory_delete_local},
        {"memory_get_local_cmd", Mode::Sync, h_memory_get_local},
        {"memory_list_local_cmd", Mode::Sync, h_memory_list_local},
        {"memory_store_local_cmd", Mode::Sync, h_memory_store_local},
        {"save_conversation_cmd", Mode::Sync, h_save_conversation},
        {"search_vector_memory", Mode::Sync, h_search_vector_memory},
        {"shared_memory_delete_skill_cmd", Mode::Sync, h_shared_memory_delete_skill},
        {"shared_memory_list_skills_cmd", Mode::Sync, h_shared_memory_list_skills},
        {"shared_memory_search_cmd", Mode::Sync, h_shared_memory_search},
        {"shared_memory_store_skill_cmd", Mode::Sync, h_shared_memory_store_skill},
        {"store_vector_memory", Mode::Sync, h_store_vector_memory},
    };
    return rows;
}

}  // namespace zevo::commands
