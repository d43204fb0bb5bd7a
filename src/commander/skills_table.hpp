#pragma once
// The commander's fixed skill table: seven actions with their Turkish
// descriptions and trigger phrases, the intent each stands for, the skill
// search and list built over it, and the phrase test for knowledge worth
// keeping.
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commander/intent_kind.hpp"

namespace zevo::commander {

struct CommanderSkill {
    std::string_view name;
    std::string_view description;
    std::span<const std::string_view> keywords;  // in test order
    Intent intent;
};

// The seven rows in table order.
extern const std::array<CommanderSkill, 7> COMMANDER_SKILLS;

// {"description", "intent", "keywords", "name"} (sorted keys).
nlohmann::json to_json(const CommanderSkill& skill);

// Rows whose name, description or one keyword contains the trimmed,
// lower-cased query; every row for a blank query. Table order.
nlohmann::json find_skill(std::string_view query);
// All seven rows, table order.
nlohmann::json list_skills();

// One of the 17 phrases of knowledge worth keeping occurs in the (already
// lower-cased) text.
bool is_important_knowledge(std::string_view lower);

}  // namespace zevo::commander
