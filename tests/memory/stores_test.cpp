/*
 * Checks how the local and shared memory stores come into being on disk: the folder, the tables
 * and indexes, the upgrade of an older file and the errors when a database cannot be opened. Each
 * test makes a temporary home first, because the stores are looked for under it, then runs the
 * init functions. Schema checks open their own connection and read SQLite's catalogue, while the
 * upgrade test prepares an old database before the first init.
 */
#include <sys/stat.h>

#include "memory/sqlite_db.hpp"
#include "memory_fixture.hpp"

namespace zevo::testing {
namespace {

using memory::Db;
using memory::Stmt;

std::vector<std::string> names(const fs::path& db_path, const char* type) {
    auto db = Db::open(db_path);
    // SQLite adds entries of its own, such as the sqlite_autoindex_ index behind a TEXT PRIMARY
    // KEY; the filter drops them. The sort gives a fixed order, which the whole-vector comparisons
    // rely on.
    Stmt stmt(*db, "SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' ORDER BY name");
    stmt.bind_text(1, type);
    std::vector<std::string> out;
    while (stmt.step() == SQLITE_ROW) out.push_back(*stmt.text(0));
    return out;
}

TEST(StoresTest, CreatesPrivateFolderTablesAndIndexes) {
    TempHome home;
    ASSERT_TRUE(memory::init_local_memory().ok());
    ASSERT_TRUE(memory::init_shared_memory().ok());
    struct stat st {};
    ASSERT_EQ(::stat(home.zevo_dir().c_str(), &st), 0);
    // The mask strips the file type bits, leaving the permissions: full access for the owner, none
    // for others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(names(memory::local_memory_path(), "table"),
              (std::vector<std::string>{"agent_tasks", "conversations", "local_kv", "vector_memory"}));
    EXPECT_EQ(names(memory::local_memory_path(), "index"),
              (std::vector<std::string>{"idx_agent_tasks_next_run", "idx_agent_tasks_status",
                                        "idx_conversations_session", "idx_conversations_session_time",
                                                "idx_conversations_timestamp"}));
    EXPECT_EQ(names(memory::shared_memory_path(), "table"), std::vector<std::string>{"shared_skills"});
    EXPECT_EQ(names(memory::shared_memory_path(), "index"),
              (std::vector<std::string>{"idx_skills_created", "idx_skills_swarm", "idx_skills_swarm_rank",
                                        "idx_skills_trusted", "idx_skills_type"}));
}

TEST(StoresTest, SecondStartKeepsRowsAndOldSharedStoreGainsExecutor) {
    TempHome home;
    // SQLite creates a missing database file but not its folder, so this must come before the open
    // below.
    memory::ensure_zevo_dir();
    {
        // A shared store from before the executor column existed.
        auto db = Db::open(memory::shared_memory_path());
        ASSERT_TRUE(db->exec("CREATE TABLE shared_skills (skill_id TEXT PRIMARY KEY, skill_type TEXT NOT NULL, "
                             "name TEXT NOT NULL, description TEXT DEFAULT '', payload_json TEXT NOT NULL, "
                             "version INTEGER DEFAULT 1, source_agent TEXT DEFAULT 'unknown', "
                             "created_at TEXT DEFAULT (datetime('now')));"
                             "INSERT INTO shared_skills (skill_id, skill_type, name, payload_json) "
                             "VALUES ('s1', 'knowledge', 'n', '{}');"
                             "INSERT INTO shared_skills (skill_id, skill_type, name, payload_json, source_agent) "
                             "VALUES ('s2', 'knowledge', 'ğ', '{}', 'swarm:p');")
                        .ok());
    }
    // The first round meets the old table, the second one already upgraded. Adding a column that
    // exists is an error in SQLite, so the second round shows that the upgrade can be repeated.
    for (int start = 0; start < 2; ++start) {
        ASSERT_TRUE(memory::init_local_memory().ok());
        ASSERT_TRUE(memory::init_shared_memory().ok());
    }
    auto db = Db::open(memory::shared_memory_path());
    Stmt stmt(*db, "SELECT executor, COUNT(*) FROM shared_skills");
    ASSERT_EQ(stmt.step(), SQLITE_ROW);
    EXPECT_EQ(*stmt.text(0), "knowledge");
    EXPECT_EQ(*stmt.int64(1), 2);
    // Rows of the older file get the bytes they take, so skills from other
    // nodes already stored count against their bound.
    Stmt bytes(*db, "SELECT stored_bytes FROM shared_skills WHERE skill_id = 's2'");
    ASSERT_EQ(bytes.step(), SQLITE_ROW);
    // The sum is 31; counting characters instead of UTF-8 bytes would give 30. The empty
    // description adds nothing.
    EXPECT_EQ(*bytes.int64(0), 2 + 9 + 2 + 2 + 7 + 9);  // id, kind, name (two bytes), payload, source, executor
}

TEST(StoresTest, DataFolderThatIsAFileFailsWithOpenMessage) {
    TempHome home;
    write_bytes(home.zevo_dir(), 3);
    auto st = memory::init_local_memory();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().starts_with("Local memory DB açılamadı: ")) << st.error();
    auto shared = memory::init_shared_memory();
    ASSERT_FALSE(shared.ok());
    EXPECT_TRUE(shared.error().starts_with("Shared memory DB açılamadı: ")) << shared.error();
}

TEST(StoresTest, HomeUnsetUsesTheAccountsHome) {
    TempHome home;
    const auto cwd = fs::current_path();
    const fs::path work = make_temp_dir("zevo-cwd-");
    // An empty working folder makes a fallback to a relative path visible as work/.zevo.
    fs::current_path(work);
    {
        WithoutHome no_home(home.path());
        EXPECT_EQ(memory::zevo_dir(), home.path() / ".zevo");
        EXPECT_TRUE(memory::init_local_memory().ok());
    }
    // The checks since the folder change are EXPECT, not ASSERT, so a failed one still reaches
    // this restore.
    fs::current_path(cwd);
    EXPECT_TRUE(fs::exists(home.path() / ".zevo" / "local_memory.db"));
    EXPECT_FALSE(fs::exists(work / ".zevo"));
    fs::remove_all(work);
}

}  // namespace
}  // namespace zevo::testing
