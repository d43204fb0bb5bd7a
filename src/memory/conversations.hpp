#pragma once
// Conversation memory: one row per message in `conversations`, content
// sealed. Messages come back in a stable order: by timestamp, then by id, so
// messages saved within the same second keep their order.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace zevo::memory {

struct ConversationEntry {
    std::int64_t id = 0;
    std::string role;
    std::string content;  // opened (plain text or a marker)
    std::string agent_name;
    std::string timestamp;
    std::string session_id;
};
nlohmann::ordered_json to_json(const ConversationEntry& entry);

// Compaction thresholds.
inline constexpr std::int64_t COMPACT_WINDOW = 500;
inline constexpr std::size_t COMPACT_MAX_BYTES = 8000;
inline constexpr std::size_t COMPACT_KEEP = 20;

// The new row's id; "Konuşma kayıt hatası: {}" on failure; a text over the
// stored-text cap is refused ("message too large: at most 1048576 bytes").
Result<std::int64_t> save_conversation(const std::string& role, const std::string& content,
                                       const std::string& agent_name, const std::string& session_id);
// The newest `limit` messages (negative: all) that fit the answer budget
// (text_limits.hpp), oldest first.
Result<std::vector<ConversationEntry>> get_conversation_history(const std::string& session_id, std::int64_t limit);
// Distinct session ids, the one with the most recent message first, as many
// as fit the answer budget.
Result<std::vector<std::string>> get_all_sessions();
// "Silme hatası: {}" on failure.
Status delete_conversation_session(const std::string& session_id);
// Keeps the newest 20 of the newest 500 messages when those exceed 8,000
// bytes and 20 messages; true when deletes were attempted.
Result<bool> compact_session_if_needed(const std::string& session_id);

}  // namespace zevo::memory
