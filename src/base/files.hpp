#pragma once
// File helpers: whole-file reads, atomic replacement, private modes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zevo::base {

namespace fs = std::filesystem;

enum class FileMode {
    Default,  // 0644 (subject to umask)
    Private,  // 0600, for keys, PINs, sessions and fingerprints
};

// Reads a whole file as bytes.
Result<std::string> read_file(const fs::path& path);

// Writes through a temporary file in the same folder and renames it into
// place, so readers see either the old or the new content, never a part.
// The parent folder must exist. The data is flushed before the rename.
Status write_file_atomic(const fs::path& path, std::string_view data, FileMode mode = FileMode::Default);

// Creates the folder with missing parents; the last folder gets mode 0700.
// An existing folder is tightened to 0700.
Status ensure_private_dir(const fs::path& path);

// Creates the folder with missing parents (default mode).
Status ensure_dir(const fs::path& path);

// The trimmed content of a small settings file, or "" when missing or unreadable.
std::string read_trimmed(const fs::path& path);

// A relative path of plain components, or nullopt for "..", a root, a drive
// prefix or nothing at all. Surrounding ASCII white space and leading "/"
// then "\" characters are dropped first; "." components are dropped.
std::optional<fs::path> safe_rel_path(std::string_view text);

// The error text of the operating system for errno.
std::string os_error_text(int err);
// The same followed by the number: "No such file or directory (os error 2)".
std::string os_error_code_text(int err);

}  // namespace zevo::base
