#pragma once
// The user's workspace folder (a file tree with an editor in the UI) and a
// read-only view of the Desktop. Every workspace file operation walks its
// relative path from the workspace folder's descriptor (base::RootedFolder),
// never through a link; the window's commands and the HTTP routes call the same
// operations.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/rooted_folder.hpp"

namespace zevo::builder {

namespace fs = std::filesystem;

struct WorkspaceSettings {
    std::size_t max_read_bytes = 16u << 20;         // ZEVO_WORKSPACE_MAX_READ_BYTES
    std::size_t max_walk_entries = 50000;           // entries looked at by one listing
    std::chrono::milliseconds git_timeout{std::chrono::seconds(10)};
    bool use_openat2 = true;  // false walks with openat one name at a time, as on kernels without openat2
};

WorkspaceSettings workspace_settings();
// Tests replace the settings; reset restores the defaults.
void set_workspace_settings(WorkspaceSettings settings);
void reset_workspace_settings();

// The refusal texts of the workspace operations.
using base::kGitPathRefused;
using base::kPathRefused;

// The start of the error every workspace operation answers while no folder
// can be the workspace (the default one breaks the rule and none was chosen).
inline constexpr std::string_view kNoWorkspace = "no usable workspace folder";

// The workspace folder: the folder named in {data folder}/workspace.txt when it
// is usable (created when missing), else {home}/Documents/ZEVO. Read afresh on
// every call. Both pass the rule of set_workspace_root: a stored folder that
// breaks it is never used (a log line says so), and when the default folder
// breaks it there is no workspace until one is chosen: the error starts with
// kNoWorkspace and says why. The default folder is made only when it passes.
Result<fs::path> workspace_root();

// Folders the node serves files from or runs programs from. The workspace root may not be,
// contain or lie inside any of them.
void set_protected_folders(std::vector<std::filesystem::path> folders);
// The folders set above plus the ones always protected: the engine folder, the
// folder of the running program, the node's own tree (base::installation_dir()
// and base::working_node_tree()) and the working folder's `manifests` when it
// has one (the node reads its model catalog there).
std::vector<std::filesystem::path> protected_folders();

// Stores a new workspace folder and returns it as stored: absolute, links
// resolved. "~" and "~/" name the home folder. The folder must lie inside the
// home folder (not be it), have no component below the home folder that
// starts with "." and not overlap (be, contain or lie inside) the data folder,
// the node's own tree or any protected folder, links resolved before the
// check; it is created when missing. Fails with
// "empty path", a refusal text ("workspace folder refused: " and the reason)
// or the system's error text.
Result<std::string> set_workspace_root(std::string_view folder);

// The safe absolute path of a workspace-relative path (links resolved), or
// nothing when the check refuses it. An answer about a path only: the
// workspace file operations below never open a path checked here.
std::optional<fs::path> get_safe_path(std::string_view relative);
// The same under another base folder; an empty relative path gives the base.
std::optional<fs::path> get_safe_path_under(const fs::path& base, std::string_view relative);

// The canonical {home}/Desktop, or nothing without HOME or such a folder.
std::optional<fs::path> desktop_root();
// "d:Name" and "f:Name" entries of one Desktop folder, sorted; never fails.
std::vector<std::string> list_desktop_dir(std::string_view relative);

// Workspace-relative paths of the regular files of the workspace, in walk
// order; turns the folder into a git repository on first listing. Never fails.
std::vector<std::string> list_workspace_files();

Result<std::string> read_workspace_file(std::string_view relative);
// Reads a path that passed the check as UTF-8 text: a regular file only (a
// link swapped in since is refused), at most the read cap.
Result<std::string> read_checked_text_file(const fs::path& path_checked);
Status write_workspace_file(std::string_view relative, std::string_view content);
Status create_workspace_item(std::string_view relative, bool is_dir);
Status delete_workspace_item(std::string_view relative);
Status rename_workspace_item(std::string_view old_relative, std::string_view new_relative);

}  // namespace zevo::builder
