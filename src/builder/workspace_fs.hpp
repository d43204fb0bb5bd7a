#pragma once
// The user's workspace folder (a file tree with an editor in the UI) and a
// read-only view of the Desktop. Every workspace file operation walks its
// relative path from the workspace folder's descriptor (RootedFolder), never
// through a link; the window's commands and the HTTP routes call the same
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

// The refusal text of the path check.
inline constexpr const char* kPathRefused = "Path traversal detected or invalid path";
// The refusal text for writing, creating or renaming into a .git folder (its
// settings and hooks name programs that git runs).
inline constexpr const char* kGitPathRefused =
    "Path refused: nothing inside a .git folder may be written, created or renamed here";

// A folder held by its descriptor. Every relative path below it is walked from
// that descriptor and never through a symbolic link (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has it, else openat
// with O_NOFOLLOW one name at a time), and entries are made, renamed and
// removed with the *at calls on their parent's descriptor; so a link swapped
// in between two steps never leads outside. A link inside the folder is an
// entry of its own: it is never followed, only deleted or renamed.
// Relative paths: leading "/" and "\" are skipped, "/" separates, "." and
// empty names are dropped; "..", a NUL, or a link on the way are refused with
// kPathRefused. Other failures are the system's error text.
class RootedFolder {
public:
    // Opens the folder (links in its own path are resolved first).
    static Result<RootedFolder> open(const fs::path& folder);
    RootedFolder(RootedFolder&& other) noexcept;
    RootedFolder& operator=(RootedFolder&& other) noexcept;
    RootedFolder(const RootedFolder&) = delete;
    RootedFolder& operator=(const RootedFolder&) = delete;
    ~RootedFolder();

    // A regular file as UTF-8 text, at most the read cap.
    Result<std::string> read_text(std::string_view relative) const;
    // Replaces the file atomically through a temporary file beside it,
    // creating missing folders when `make_folders`. A new file gets mode 0644
    // (less the umask); a replaced one keeps its mode without execute, set-id
    // and sticky bits. Refuses a .git component (kGitPathRefused).
    Status write_file(std::string_view relative, std::string_view content, bool make_folders = true) const;
    // A folder (with missing parents; an existing one is no error) or an empty
    // file (never replacing an entry). Refuses a .git component.
    Status create(std::string_view relative, bool is_dir) const;
    // Removes an entry; a folder with everything in it. Links are removed,
    // never followed (a link that leads outside is refused). The folder
    // itself is refused.
    Status remove(std::string_view relative) const;
    // Moves an entry (never replacing one), creating the new parent folders.
    // Refuses a .git component in either path and a link that leads outside.
    Status rename(std::string_view old_relative, std::string_view new_relative) const;
    // Relative paths of the regular files below, in walk order: names that
    // start with "." and the folders dist, target and node_modules are
    // skipped, links are not followed; at most `max_entries` entries looked at.
    std::vector<std::string> list_files(std::size_t max_entries) const;
    // Whether an entry (a link counts as itself) exists at the path.
    bool has_entry(std::string_view relative) const;
    // The entries of one folder in the system's order (a link is neither a
    // folder nor a file).
    struct Entry {
        std::string name;
        bool is_dir = false;
        bool is_file = false;
    };
    Result<std::vector<Entry>> list_dir(std::string_view relative) const;

private:
    RootedFolder(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
    // Whether the last name of `parts` in `dir` is a link that does not lead
    // to an entry inside (such a link is neither removed nor moved).
    bool outward_link(int dir, const std::vector<std::string>& parts) const;
    int fd_ = -1;
    fs::path path_;  // the folder, links resolved
};

// The workspace folder: the folder named in {data folder}/workspace.txt when it
// is usable (created when missing), else {home}/Documents/ZEVO. Read afresh on
// every call. A stored folder that breaks the rule of set_workspace_root is
// never used (a log line says so).
fs::path workspace_root();

// Folders the node serves files from or runs programs from. The workspace root may not be,
// contain or lie inside any of them.
void set_protected_folders(std::vector<std::filesystem::path> folders);
// The folders set above plus the ones always protected: the engine folder and
// the folder of the running program.
std::vector<std::filesystem::path> protected_folders();

// Stores a new workspace folder and returns it as stored: absolute, links
// resolved. "~" and "~/" name the home folder. The folder must lie inside the
// home folder (not be it), have no component below the home folder that
// starts with "." and not overlap the data folder or any protected folder,
// links resolved before the check; it is created when missing. Fails with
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
