#pragma once
// The window's file-system plugin: small file operations for the page,
// confined to a few root folders (the data folder and the workspace).
// Commands (argument keys in brackets): fs.read_text_file [path],
// fs.write_text_file [path, contents], fs.exists [path], fs.read_dir [path],
// fs.mkdir [path], fs.remove [path]. Paths are absolute, or relative to the
// first root. Every operation walks from its root's descriptor and never
// through a symbolic link (base::RootedFolder).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace zevo::platform {

bool is_fs_plugin_command(std::string_view name);

// The path inside one of the roots (symbolic links resolved), or nothing when
// it would leave them.
std::optional<std::filesystem::path> scoped_path(const std::vector<std::filesystem::path>& roots,
                                                 std::string_view path);

Result<nlohmann::ordered_json> run_fs_plugin(std::string_view name, const nlohmann::json& args,
                                             const std::vector<std::filesystem::path>& roots);

}  // namespace zevo::platform
