#pragma once
// Shared skills (table shared_skills of shared_memory.db), payload sealed,
// and the seeding from the Markdown files of .agents/rules and
// .agents/workflows in the working folder.
//
// Skills that arrive from other nodes go through
// `shared_memory_store_remote_skill`, which never replaces a local skill of
// the same id and holds the skills of other nodes (source "swarm:…") to
// kMaxSwarmSkills rows and kMaxSwarmSkillBytes stored bytes. Each is marked
// established (its author kept teaching over minutes) or new: the oldest new
// skill goes first, an established one only when no new one is left, so a
// flood of new authors churns what it brought; a local skill is never
// removed to make room.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace zevo::memory {

struct SharedSkill {
    std::string skill_id;
    std::string skill_type;
    std::string name;
    std::string description;
    std::string payload_json;  // plain in memory, sealed in the table
    std::uint32_t version = 1;
    std::string source_agent;
    std::string created_at;  // set by the store
    std::string executor = "knowledge";
};
nlohmann::ordered_json to_json(const SharedSkill& skill);

// "knowledge"
std::string default_executor();

// Strict JSON reading (an HTTP body, an IPC argument, a bundle's payload):
// every key but `executor` required, repeated keys refused, `version` a u32;
// the array form holds the values in field order.
Result<SharedSkill> shared_skill_from_json(std::string_view text);
Result<SharedSkill> shared_skill_from_value(const nlohmann::json& value);

// Names under which this node itself stores skills, besides "agents_dir"
// (the persona name, the peer id): a remote skill under one of them never
// replaces a stored skill.
void add_local_skill_source(const std::string& source_agent);

// Bounds of the skills learned from other nodes (source_agent "swarm:…").
inline constexpr std::size_t kMaxSwarmSkills = 2'000;
inline constexpr std::size_t kMaxSwarmSkillBytes = 32u << 20;
// How much of a skill a prompt shows, in characters.
inline constexpr std::size_t kSkillPromptNameChars = 120;
inline constexpr std::size_t kSkillPromptTypeChars = 40;
inline constexpr std::size_t kSkillPromptDescriptionChars = 512;

// Stores or replaces the skill of its id. "Beceri yazma hatası: {}" on failure;
// a text over the stored-text cap is refused (text_limits.hpp).
Status shared_memory_store_skill(const SharedSkill& skill);
// A skill received from another node: stored when its id is new, or when the
// stored skill of that id came from the same (non-local) source; otherwise
// refused with "Beceri yazma hatası: yerel beceri korunuyor". `established`:
// whether its author is established (see above).
Status shared_memory_store_remote_skill(const SharedSkill& skill, bool established = false);
// Up to 20 skills whose lower-cased name or description is LIKE %query%,
// newest first. Both lists hold only the skills that fit the answer budget.
Result<std::vector<SharedSkill>> shared_memory_search(const std::string& query);
// All skills (or those of one kind), newest first.
Result<std::vector<SharedSkill>> shared_memory_list_skills(const std::optional<std::string>& skill_type);
// What one read cost SQLite: rows stepped through in scans, and sorts made.
struct SkillReadCost {
    std::uint64_t rows_stepped = 0;
    std::uint64_t sorts = 0;
};
// The skills a prompt reads: the `limit` newest local and established
// skills, newest first, topped up with the newest new skills of other nodes
// when there are fewer, so that a flood of new ones cannot fill a prompt.
// Read along indexes of created_at: the work does not grow with the table.
Result<std::vector<SharedSkill>> shared_memory_recent_skills(std::size_t limit, SkillReadCost* cost = nullptr);
// The skill as a prompt shows it: name, kind and description cut to the
// prompt lengths above on whole characters (the payload is left out).
SharedSkill skill_for_prompt(const SharedSkill& skill);
// "Silme hatası: {}" on failure; a missing id is no error.
Status shared_memory_delete_skill(const std::string& skill_id);

struct FrontMatter {
    std::string description;
    std::string executor = "knowledge";
    std::string body;
};
FrontMatter parse_front_matter(const std::string& text);

// Imports .agents/rules/*.md (kind "knowledge") then .agents/workflows/*.md
// (kind "workflow") from the working folder. Never fails.
void seed_skills_from_agents_dir();

}  // namespace zevo::memory
