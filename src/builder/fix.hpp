#pragma once
// Changing a project the builder made earlier from a chat message.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zevo::builder {

// Whether a chat message asks to change or repair something: one of the fix
// phrases occurs in the fully lower-cased message.
bool fix_project_intent(std::string_view message);

// The project folder under HOME/Desktop/zevo_projects whose name holds the
// most of the request's words longer than three characters (repeats count);
// ties go to the later modified folder, then the first met.
std::optional<std::string> pick_target_project(std::string_view request);

// Limits of the project walk.
inline constexpr std::size_t kMaxProjectFiles = 2000;
inline constexpr int kMaxProjectDepth = 32;

// The editable files below the folder, relative with "/" (unsorted): skips
// ".git" and "node_modules", the top RUN_ZEVO.md, binary and database
// extensions, and every link (a link to a folder is never entered, so the
// walk cannot loop or leave the project). Stops at the limits above.
std::vector<std::string> list_project_files(const std::filesystem::path& folder);

}  // namespace zevo::builder
