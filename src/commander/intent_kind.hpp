#pragma once
// The eight actions of the commander. The text form is the variant name.
#include <optional>
#include <string_view>

namespace zevo::commander {

enum class Intent {
    CreateFolder = 0,
    CreateFile = 1,
    ReadFile = 2,
    SendEmail = 3,
    BuildSite = 4,
    GenerateGraphic = 5,
    CreativeContent = 6,
    GeneralQuery = 7,
};

std::string_view intent_name(Intent intent);
// The variant of an exact name (case-sensitive), or nothing.
std::optional<Intent> intent_from_name(std::string_view name);

}  // namespace zevo::commander
