/*
 * Records note operations as rows in a SQLite database and looks for notes that point at paths no
 * longer on disk. init_audit_db creates the table that log_op inserts into, so it has to succeed
 * before any row can be kept. scan_for_stale_paths reads the notes through memory_list_local and
 * reports each finding through log_op, so a scan also writes to the audit database.
 */
#include "memory/audit.hpp"

#include <sys/stat.h>

#include "base/data_dir.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"
#include "crypto/blake3.hpp"
#include "memory/notes.hpp"
#include "memory/sqlite_db.hpp"
#include "memory/stores.hpp"
#include "memory/text.hpp"

namespace zevo::memory {

namespace fs = std::filesystem;

nlohmann::ordered_json to_json(const StaleMemoryEntry& entry) {
    return {{"key", entry.key}, {"stored_path", entry.stored_path}, {"reason", entry.reason}};
}

fs::path audit_db_path() { return zevo_dir() / "audit.db"; }

void init_audit_db() {
    const fs::path path = audit_db_path();
    ensure_zevo_dir();  // the data folder, 0700 when created here
    auto db = Db::open(path);
    if (!db) {
        log::warn("[AUDIT] DB açılamadı: " + db.error());
        return;
    }
    // IF NOT EXISTS lets this run again on an existing database without touching its rows. log_op
    // leaves ts out, so SQLite fills it with the current UTC time.
    auto st = db->exec(
        "CREATE TABLE IF NOT EXISTS audit_log ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " ts TEXT NOT NULL DEFAULT (datetime('now')),"
        " layer TEXT NOT NULL,"
        " op TEXT NOT NULL,"
        " key_hash TEXT NOT NULL,"
        " context TEXT NOT NULL DEFAULT '');"
        "CREATE INDEX IF NOT EXISTS idx_audit_ts ON audit_log(ts);"
        "CREATE INDEX IF NOT EXISTS idx_audit_layer ON audit_log(layer);");
    if (!st) log::warn("[AUDIT] DB şema hatası: " + st.error());
    else log::info("[AUDIT] Audit DB hazır: \"" + path.string() + "\"");
}

std::string audit_key_hash(std::string_view key) {
    // The parentheses keep this marker apart from a real hash, which holds hex digits only.
    if (key.empty()) return "(list)";
    const auto digest = crypto::blake3_hash(key);
    return base::hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
}

void log_op(std::string_view layer, std::string_view op, std::string_view key, std::string_view context) {
    const std::string key_hash = audit_key_hash(key);
    auto file = store_file(audit_db_path());
    if (!file) {
        log::debug("[AUDIT] log_op DB hatası: " + file.error());
        return;
    }
    (void)(*file)->write(
        [&](Db& db) {
            Stmt stmt(db, "INSERT INTO audit_log (layer, op, key_hash, context) VALUES (?1, ?2, ?3, ?4)");
            // Success is returned even when the statement cannot be prepared, for example before
            // the table exists: the row is dropped and the caller carries on.
            if (!stmt.ok()) return Status::success();
            stmt.bind_text(1, layer);
            stmt.bind_text(2, op);
            stmt.bind_text(3, key_hash);
            stmt.bind_text(4, context);
            (void)stmt.run();
            return Status::success();
        },
        "");
}

std::vector<StaleMemoryEntry> scan_for_stale_paths() {
    std::vector<StaleMemoryEntry> found;
    auto notes = memory_list_local(std::nullopt);
    if (!notes) return found;
    for (const auto& note : *notes) {
        const std::string v(trim_unicode_whitespace(note.value));
        // front() below needs at least one character, so a value of whitespace alone must be
        // skipped first.
        if (v.empty()) continue;
        std::string path;
        // With the home folder /home/u, "~/a.txt" is tested as "/home/u/a.txt"; a value with any
        // other first character is not treated as a path.
        if (v.front() == '/') path = v;
        else if (v.front() == '~') path = base::home_dir() + v.substr(1);
        else continue;
        struct stat st {};
        // stat follows symbolic links, so a link whose target is gone counts as stale.
        if (::stat(path.c_str(), &st) == 0) continue;
        found.push_back({note.key, v, "Dosya bulunamadı: " + path});
        log_op("local", "stale", note.key, "scan_for_stale_paths");
    }
    if (!found.empty())
        log::warn("[AUDIT-STALENESS] " + std::to_string(found.size()) + " stale yol referansı tespit edildi.");
    return found;
}

}  // namespace zevo::memory
