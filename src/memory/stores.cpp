/*
 * Creates the local and the shared SQLite store in the data folder and gives the rest of the
 * program its way to read and write them. The two init functions each use a short-lived connection
 * to run the schema and then the column upgrades; they have to run first, because the access
 * functions make neither the folder nor the tables. Reads lease a pooled reader and writes join
 * the file's group commit. Each access looks the file up again by path, so a replaced file is
 * picked up.
 */
#include "memory/stores.hpp"

#include <sys/stat.h>

#include "base/data_dir.hpp"
#include "base/log.hpp"

namespace zevo::memory {

namespace {

// IF NOT EXISTS leaves an existing table exactly as it is, so a column added here would reach new
// files only; older ones need an ALTER TABLE as below. The default times are UTC text, such as
// "2000-01-31 08:05:00", which sorts in time order.
constexpr const char* kLocalSchema = R"sql(
CREATE TABLE IF NOT EXISTS local_kv (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    category TEXT DEFAULT 'general',
    created_at TEXT DEFAULT (datetime('now')),
    updated_at TEXT DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS conversations (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    agent_name TEXT DEFAULT 'Kavu',
    timestamp TEXT DEFAULT (datetime('now')),
    session_id TEXT DEFAULT 'default'
);
CREATE INDEX IF NOT EXISTS idx_conversations_session ON conversations(session_id);
CREATE INDEX IF NOT EXISTS idx_conversations_timestamp ON conversations(timestamp);
CREATE INDEX IF NOT EXISTS idx_conversations_session_time ON conversations(session_id, timestamp);
CREATE TABLE IF NOT EXISTS agent_tasks (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    task_type TEXT NOT NULL,
    target TEXT NOT NULL,
    payload TEXT NOT NULL,
    cron_expression TEXT,
    next_run TEXT,
    status TEXT DEFAULT 'pending',
    last_run_result TEXT
);
CREATE INDEX IF NOT EXISTS idx_agent_tasks_status ON agent_tasks(status);
CREATE INDEX IF NOT EXISTS idx_agent_tasks_next_run ON agent_tasks(next_run);
CREATE TABLE IF NOT EXISTS vector_memory (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    content TEXT NOT NULL,
    embedding BLOB NOT NULL,
    created_at TEXT DEFAULT (datetime('now'))
);
)sql";

// The columns executor, stored_bytes and established are not here: even a new file gets them from
// the upgrades that follow.
constexpr const char* kSharedSchema = R"sql(
CREATE TABLE IF NOT EXISTS shared_skills (
    skill_id TEXT PRIMARY KEY,
    skill_type TEXT NOT NULL,
    name TEXT NOT NULL,
    description TEXT DEFAULT '',
    payload_json TEXT NOT NULL,
    version INTEGER DEFAULT 1,
    source_agent TEXT DEFAULT 'unknown',
    created_at TEXT DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_skills_type ON shared_skills(skill_type);
CREATE INDEX IF NOT EXISTS idx_skills_created ON shared_skills(created_at);
)sql";

// The absolute time of a task's next run (UTC seconds), beside the local-time text.
constexpr const char* kLocalUpgrade = "ALTER TABLE agent_tasks ADD COLUMN next_run_at INTEGER;";

constexpr const char* kSharedUpgrade = "ALTER TABLE shared_skills ADD COLUMN executor TEXT DEFAULT 'knowledge';";
// The bytes each row takes, kept so that the skills from other nodes can be
// held to their byte bound without reading them; rows of older files get it once.
constexpr const char* kSharedBytesUpgrade = "ALTER TABLE shared_skills ADD COLUMN stored_bytes INTEGER;";
// The cast makes `length` count bytes, not characters: in UTF-8 'ş' is 1 character but 2 bytes.
// COALESCE is needed because a single NULL would turn the whole sum into NULL. For example 'a1',
// 'note', 'ş', '', '{}', 'swarm:x' and 'knowledge' give 2+4+2+0+2+7+9 = 26. The new column has no
// default, so NULL marks the rows still to be counted.
constexpr const char* kSharedBytesFill = R"sql(
UPDATE shared_skills SET stored_bytes =
    length(CAST(COALESCE(skill_id, '') AS BLOB)) + length(CAST(COALESCE(skill_type, '') AS BLOB)) +
    length(CAST(COALESCE(name, '') AS BLOB)) + length(CAST(COALESCE(description, '') AS BLOB)) +
    length(CAST(COALESCE(payload_json, '') AS BLOB)) + length(CAST(COALESCE(source_agent, '') AS BLOB)) +
    length(CAST(COALESCE(executor, '') AS BLOB))
    WHERE stored_bytes IS NULL;
CREATE INDEX IF NOT EXISTS idx_skills_swarm ON shared_skills(created_at, stored_bytes)
    WHERE substr(source_agent, 1, 6) = 'swarm:';
)sql";

// Whether a skill learned from another node came from an established author
// (one that kept teaching over minutes); the rest are new. New ones make room
// first, and a prompt's read prefers local and established skills.
constexpr const char* kSharedEstablishedUpgrade = "ALTER TABLE shared_skills ADD COLUMN established INTEGER DEFAULT 0;";
// Both indexes are partial, so SQLite uses one only for a query whose WHERE implies the same
// condition. An established swarm skill is in both. The second sorts by established, then time:
// rows (1, 08:00), (0, 10:00), (0, 09:00) come out as 09:00, 10:00, 08:00, so the oldest new skill
// is first.
constexpr const char* kSharedEstablishedIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_skills_trusted ON shared_skills(created_at)
    WHERE substr(source_agent, 1, 6) <> 'swarm:' OR established = 1;
CREATE INDEX IF NOT EXISTS idx_skills_swarm_rank ON shared_skills(established, created_at)
    WHERE substr(source_agent, 1, 6) = 'swarm:';
)sql";

std::string debug_path(const fs::path& p) { return "\"" + p.string() + "\""; }

}  // namespace

fs::path zevo_dir() { return base::zevo_dir(); }

void ensure_zevo_dir() {
    const fs::path dir = zevo_dir();
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return;  // present (even as a file): left alone
    std::error_code ec;
    // `create_directories` returns true only when it made the folder, so the owner-only mode is
    // set just then. A failure is not reported here; opening the database in the missing folder
    // then fails with SQLite's message.
    if (fs::create_directories(dir, ec)) ::chmod(dir.c_str(), 0700);
}

fs::path local_memory_path() { return zevo_dir() / "local_memory.db"; }
fs::path shared_memory_path() { return zevo_dir() / "shared_memory.db"; }

// Marks a failure to open or lease the store; failures of the write itself carry the caller's
// prefix or the work's own message.
std::string connection_error(const std::string& sqlite_message) { return "DB bağlantı hatası: " + sqlite_message; }

Result<Db> open_store_reader(const fs::path& path) {
    auto file = store_file(path);
    if (!file) return Result<Db>::fail(connection_error(file.error()));
    // The lease holds a reference to the store file, so it stays usable after `file` ends here,
    // even if the registry drops that file meanwhile.
    auto db = (*file)->reader();
    if (!db) return Result<Db>::fail(connection_error(db.error()));
    return db;
}

Status write_store(const fs::path& path, std::string_view error_prefix, const WriteWork& work) {
    auto file = store_file(path);
    if (!file) return Status::fail(connection_error(file.error()));
    // The work may run on another caller's thread, but this call returns only after it has run, so
    // it may capture locals by reference. It must not write to the same store through here: the
    // inner call would wait for the group it is itself part of.
    return (*file)->write(work, error_prefix);
}

Result<Db> open_local_store() { return open_store_reader(local_memory_path()); }
Result<Db> open_shared_store() { return open_store_reader(shared_memory_path()); }

Status write_local_store(std::string_view error_prefix, const WriteWork& work) {
    return write_store(local_memory_path(), error_prefix, work);
}

Status write_shared_store(std::string_view error_prefix, const WriteWork& work) {
    return write_store(shared_memory_path(), error_prefix, work);
}

// A caller that caches what it read should take the version before reading. Taken afterwards, it
// could already include a commit that the read did not see, and the old data would pass as
// current.
Result<StoreVersion> local_store_version() {
    auto file = store_file(local_memory_path());
    if (!file) return Result<StoreVersion>::fail(connection_error(file.error()));
    return (*file)->version();
}

Status init_local_memory() {
    ensure_zevo_dir();
    const fs::path path = local_memory_path();
    auto db = Db::open(path);
    if (!db) return Status::fail("Local memory DB açılamadı: " + db.error());
    // The tables come first, since the ALTER TABLE below needs agent_tasks to exist.
    if (auto st = db->exec(kLocalSchema); !st) return Status::fail("Local memory şema hatası: " + st.error());
    // Refused as a duplicate column on every start after the first.
    (void)db->exec(kLocalUpgrade);
    log::info("[MEMORY] Yerel özel bellek başlatıldı: " + debug_path(path));
    return Status::success();
}

Status init_shared_memory() {
    ensure_zevo_dir();
    const fs::path path = shared_memory_path();
    auto db = Db::open(path);
    if (!db) return Status::fail("Shared memory DB açılamadı: " + db.error());
    if (auto st = db->exec(kSharedSchema); !st) return Status::fail("Shared memory şema hatası: " + st.error());
    // Refused as a duplicate column on every start after the first.
    (void)db->exec(kSharedUpgrade);
    (void)db->exec(kSharedBytesUpgrade);
    // Reads executor and fills stored_bytes, so it must follow both upgrades. It also backs up
    // their ignored results: if either column is really missing, this fails and the start reports
    // it. Later starts count only rows whose stored_bytes is still NULL.
    if (auto st = db->exec(kSharedBytesFill); !st) return Status::fail("Shared memory şema hatası: " + st.error());
    (void)db->exec(kSharedEstablishedUpgrade);
    // Comes after the upgrade that adds established, as both indexes name that column; without it
    // their creation fails here.
    if (auto st = db->exec(kSharedEstablishedIndexes); !st)
        return Status::fail("Shared memory şema hatası: " + st.error());
    log::info("[MEMORY] Paylaşılan global bellek başlatıldı: " + debug_path(path));
    return Status::success();
}

}  // namespace zevo::memory
