#pragma once
// The SQLite memory stores in the data folder: `local_memory.db` (notes,
// conversations, agent tasks, vector memory) and `shared_memory.db` (shared
// skills). Start-up creates the tables; every other operation only opens the
// file by the connection rule of `Db::open`.
#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "memory/sqlite_db.hpp"

namespace zevo::memory {

namespace fs = std::filesystem;

// HOME joined with ".zevo" (./.zevo when HOME is unset); computed on every call.
fs::path zevo_dir();
// Creates the data folder (mode 0700) when it is missing; never reports anything.
void ensure_zevo_dir();

fs::path local_memory_path();
fs::path shared_memory_path();

// Creates the data folder and the local store's tables and indexes.
Status init_local_memory();
// Creates the shared store's tables and adds the `executor` column to older files.
Status init_shared_memory();

// Opens a store for one operation; the error reads "DB bağlantı hatası: {}".
Result<Db> open_local_store();
Result<Db> open_shared_store();

// "DB bağlantı hatası: {}"
std::string connection_error(const std::string& sqlite_message);

}  // namespace zevo::memory
