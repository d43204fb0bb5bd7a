#pragma once
// The SQLite memory stores in the data folder: `local_memory.db` (notes,
// conversations, agent tasks, vector memory) and `shared_memory.db` (shared
// skills). Start-up creates the tables; every other operation only opens the
// file by the connection rule of `Db::open`.
#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "memory/sqlite_db.hpp"
#include "memory/store_connections.hpp"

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

// A reader of a store for one operation; the error reads "DB bağlantı hatası: {}".
Result<Db> open_local_store();
Result<Db> open_shared_store();
// Runs `work` in the store's next group commit and returns once it is
// durable. A store that cannot be opened answers "DB bağlantı hatası: {}";
// one whose transaction cannot begin or commit, `error_prefix` + SQLite's
// message; otherwise `work`'s own result.
Status write_local_store(std::string_view error_prefix, const WriteWork& work);
Status write_shared_store(std::string_view error_prefix, const WriteWork& work);
// The same for any store file (audit.db and the like).
Result<Db> open_store_reader(const fs::path& path);
Status write_store(const fs::path& path, std::string_view error_prefix, const WriteWork& work);
// Which commits the local store has seen (see StoreVersion).
Result<StoreVersion> local_store_version();

// "DB bağlantı hatası: {}"
std::string connection_error(const std::string& sqlite_message);

}  // namespace zevo::memory
