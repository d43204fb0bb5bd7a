#pragma once
// The persona identity: name, personality, reply language and avatar of the
// assistant, kept in {data folder}/identity.json and mirrored in the
// process-wide cache AGENT_IDENTITY (filled by load_identity on first use).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace zevo::core {

inline constexpr std::string_view DEFAULT_AGENT_NAME = "Nuvra";

struct AgentIdentity {
    std::string name;
    std::string personality;
    std::string language;
    std::string avatar_emoji;
    std::string created_at;
    std::string updated_at;
};

AgentIdentity default_identity();
nlohmann::ordered_json to_json(const AgentIdentity& identity);
// The strict reader of identity.json: the six keys as strings, no repeated
// key; other keys are ignored.
Result<AgentIdentity> parse_identity(std::string_view text);
// The file form: two-space pretty JSON without a final newline.
std::string identity_file_text(const AgentIdentity& identity);

// {HOME or "."}/.zevo/identity.json
std::filesystem::path identity_path();

// Reads the file (a missing, unreadable or invalid one is replaced by the
// default record; an existing bad file is first kept beside it as
// identity.json.bak-{unix seconds}), refreshes the cache and returns the record.
AgentIdentity load_identity();
Status save_identity(const AgentIdentity& identity);

std::string get_agent_name();
AgentIdentity get_agent_identity();
Result<AgentIdentity> set_agent_name(std::string_view new_name);
Result<AgentIdentity> update_agent_identity(const std::optional<std::string>& name,
                                            const std::optional<std::string>& personality,
                                            const std::optional<std::string>& language,
                                            const std::optional<std::string>& avatar_emoji);
std::string inject_agent_name(std::string_view text);
std::string get_greeting_message();

// Where a rename's history note goes (the local-notes store): key, value, category.
using NoteWriter = std::function<Status(const std::string& key, const std::string& value,
                                        const std::string& category)>;
void set_rename_note_writer(NoteWriter writer);

// Empties the cache (tests; a new process starts this way).
void reset_identity_cache_for_tests();

}  // namespace zevo::core
