/*
 * Maps each action to its text form and back through one table that is indexed by the enum's
 * numeric value.
 */
#include "commander/intent_kind.hpp"

#include <array>

namespace zevo::commander {

namespace {
constexpr std::array<std::string_view, 8> NAMES = {"CreateFolder", "CreateFile",      "ReadFile",        "SendEmail",
                                                   "BuildSite",    "GenerateGraphic", "CreativeContent", "GeneralQuery"};
}

// A value outside 0 to 7 throws std::out_of_range instead of reading past the table.
std::string_view intent_name(Intent intent) { return NAMES.at(static_cast<std::size_t>(intent)); }

std::optional<Intent> intent_from_name(std::string_view name) {
    for (std::size_t i = 0; i < NAMES.size(); ++i)
        if (NAMES[i] == name) return static_cast<Intent>(i);
    return std::nullopt;
}

}  // namespace zevo::commander
