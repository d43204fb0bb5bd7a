#pragma once
// Where removable volumes are mounted: the folders whose entries are the
// mounted volumes searched for the USB key files.
//
// Default roots: on macOS "/Volumes"; on Linux "/media/$USER", "/run/media/$USER"
// and "/mnt". The setting ZEVO_VOLUME_ROOTS (folders separated by ':') replaces
// the defaults; `set_volume_roots` replaces both for the running process.
#include <filesystem>
#include <optional>
#include <vector>

namespace zevo::platform {

namespace fs = std::filesystem;

// The root folders, in search order.
std::vector<fs::path> volume_roots();
// The mounted volumes: every entry of every root that is a folder, roots in
// order, entries in the order the system lists them. Unlistable roots and
// unreadable entries are skipped.
std::vector<fs::path> mounted_volumes();

// Replaces the roots for this process (nullopt goes back to the setting).
void set_volume_roots(std::optional<std::vector<fs::path>> roots);

}  // namespace zevo::platform
