#pragma once
// Changing a project the builder made earlier from a chat message.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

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

// The selection step's answer: {"files": [...]} (absent: none; a repeated
// "files" key is refused; other keys are ignored).
struct FileSelection {
    std::vector<std::string> files;
};
Result<FileSelection> parse_file_selection(std::string_view json);

// Files larger than this (setting ZEVO_FIX_MAX_FILE_BYTES, bytes) are not
// sent to the model and stay as they are. The model gives a file back whole
// in one answer of at most kMaxBuildTokens (4096) tokens, and generated pages
// and code run at about four bytes a token, so 16 KiB is the most that comes
// back uncut; it holds every page the builder itself generates (made in one
// answer of the same size), typically 8 to 14 KB. The edit prompt then needs
// about 5,000 tokens of context for the file, the directive and the request,
// plus the 4096 of the answer.
inline constexpr std::size_t kFixMaxFileBytes = 16 * 1024;
std::size_t fix_max_file_bytes();
// Backup runs kept per project under the data folder's fix_backups/.
inline constexpr std::size_t kFixBackupRuns = 20;

// Serves the folder under /site/ again and opens it in the browser.
void reserve_static(const std::string& folder);

// Changes the project the request names (else the last project): the model
// picks the files, rewrites each whole, and the old content is kept under
// fix_backups/<folder>/<UTC time>/<path> first. Returns the outcome text.
std::string fix_project_iterative(std::string_view request);

}  // namespace zevo::builder
