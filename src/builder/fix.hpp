#pragma once
// Changing a project the builder made earlier from a chat message.
#include <string_view>

namespace zevo::builder {

// Whether a chat message asks to change or repair something: one of the fix
// phrases occurs in the fully lower-cased message.
bool fix_project_intent(std::string_view message);

}  // namespace zevo::builder
