#pragma once
// The personal secure store file personal_secure.db in the data folder,
// handled only as a whole file: backup to a path, restore from a path
// keeping one copy of the replaced file as personal_secure.db.bak.
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace zevo::memory {

std::filesystem::path secure_memory_path();
std::filesystem::path secure_memory_backup_path();

// Errors render as "DB error: backup copy failed: {io}". A target that is the
// store itself or its backup copy is refused, so neither can be truncated.
Status backup_to(const std::filesystem::path& target);
// Checks that the source can be read, then copies the store to the .bak
// ("DB error: bak copy failed: {io}") and the source over the store
// ("DB error: restore copy failed: {io}"). A source that is the store itself
// leaves everything as it is.
Status restore_from(const std::filesystem::path& source);

}  // namespace zevo::memory
