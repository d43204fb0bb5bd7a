#pragma once
// Client self-update: compares the application's version with the target
// kept in {data folder}/update_config.json and, on request, moves the
// project's version fields to the target. Nothing is downloaded.
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace zevo::core {

// The window shell's project configuration file, and the folder of the shell's
// own project inside the project folder (which holds a copy of that file).
inline constexpr std::string_view SHELL_CONFIG_FILE = "zevo-shell.json";
inline constexpr std::string_view SHELL_SOURCE_DIR = "zevo-shell";

struct UpdateInfo {
    bool has_update = false;
    std::string current_version;
    std::string target_version;
    std::string release_notes;
};
nlohmann::ordered_json to_json(const UpdateInfo& info);

// {HOME, else USERPROFILE, else ""}/.zevo/update_config.json
std::filesystem::path update_config_path();

std::filesystem::path find_project_root();
std::string get_current_version();
UpdateInfo check_client_update();

// A version the update accepts: digits.digits.digits with an optional
// "-" pre-release of letters, digits, '.' and '-'.
bool is_valid_version(std::string_view version);

// Rewrites the version fields ("version": "{old}") and the marked version
// strings (an old version after "zevo-version" / "ZEVO_VERSION" on the same
// line) of one file. Returns whether the file changed; a missing file is no change.
Result<bool> replace_version_in_file(const std::filesystem::path& path, std::string_view old_version,
                                     std::string_view new_version);

// Moves the project files from the current version to the target. Fails for
// an invalid target, an empty current version, a failed write, or when no
// file held the current version.
Result<std::string> apply_client_update(std::string_view target_version);

}  // namespace zevo::core
