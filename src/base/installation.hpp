#pragma once
// The node's own tree: the installation the running program belongs to (its
// repository or install folder, with the UI pages, the shard tool, the start
// scripts and the model catalog). The node serves pages and runs tools only
// from there, and no caller-chosen folder may overlap it.
#include <filesystem>
#include <functional>
#include <optional>

namespace zevo::base {

namespace fs = std::filesystem;

// Whether a folder holds the node's files: the shard tool
// `tools/zevo_shard.py`, or the UI `client/index.html` together with the
// start script `scripts/run.sh`.
bool holds_node_files(const fs::path& folder);

// The folder of the running program file (links resolved); empty when unknown.
fs::path program_dir();

// The installation the running program belongs to, links resolved: the
// nearest folder from the program's own folder upwards that holds the node's
// files, else the source tree the program was built from while it still holds
// them (a build folder kept elsewhere). Nothing when neither is found.
std::optional<fs::path> installation_dir();
// Replaces the lookup above (tests; an empty function restores it).
void set_installation_lookup(std::function<std::optional<fs::path>()> lookup);

// The working folder, links resolved, when it holds the node's files.
std::optional<fs::path> working_node_tree();

}  // namespace zevo::base
