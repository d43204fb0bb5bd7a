#pragma once
// A folder held by its descriptor, and the path checks that go with it: the
// user's workspace and the window's file commands both reach files only
// through a RootedFolder.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace zevo::base {

namespace fs = std::filesystem;

// The refusal text of the path check.
inline constexpr const char* kPathRefused = "Path traversal detected or invalid path";
// The refusal text for writing, creating or renaming into a .git folder (its
// settings and hooks name programs that git runs).
inline constexpr const char* kGitPathRefused =
    "Path refused: nothing inside a .git folder may be written, created or renamed here";

struct RootedFolderOptions {
    std::size_t max_read_bytes = 16u << 20;  // the read cap of read_text
    bool use_openat2 = true;  // false walks with openat one name at a time, as on kernels without openat2
};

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
    static Result<RootedFolder> open(const fs::path& folder, RootedFolderOptions options = {});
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
    RootedFolder(int fd, fs::path path, RootedFolderOptions options)
        : fd_(fd), path_(std::move(path)), options_(options) {}
    // Whether the last name of `parts` in `dir` is a link that does not lead
    // to an entry inside (such a link is neither removed nor moved).
    bool outward_link(int dir, const std::vector<std::string>& parts) const;
    int fd_ = -1;
    fs::path path_;  // the folder, links resolved
    RootedFolderOptions options_;
};

// ---- checks on paths (answers about a path; nothing is opened) ----

// Drops empty and "." components and trailing separators; ".." stays.
fs::path clean_path(const fs::path& p);
// realpath(3): every link resolved, nothing when the path does not exist.
std::optional<fs::path> real_path(const fs::path& p);
// Resolves every link of an absolute path. The deepest part that exists (by
// lstat, so a dangling link counts) is resolved, a dangling link by following
// its text; names below it are kept as written. Loops, too many hops and a
// ".." below the existing part are refused.
std::optional<fs::path> resolve_path(const fs::path& absolute);
// resolve_path of the path made absolute.
std::optional<fs::path> resolve_any(const fs::path& p);
// Component-wise: is `child` the folder `parent` or below it?
bool is_within(const fs::path& child, const fs::path& parent);
// The components of a relative path as RootedFolder reads it; nothing when
// it is refused (or empty, unless `allow_empty`).
std::optional<std::vector<std::string>> split_relative(std::string_view rel, bool allow_empty);
// The path of `parts` below the canonical folder `canon_base`, links
// resolved, when it stays inside that folder and out of the data folder.
std::optional<fs::path> safe_under(const fs::path& canon_base, const std::vector<std::string>& parts);

// Reads an open file as UTF-8 text: a regular file only, at most `max_bytes`.
Result<std::string> read_text_fd(int fd, std::size_t max_bytes);

}  // namespace zevo::base
