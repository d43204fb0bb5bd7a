/*
 * Checks migrate_memory_to_usb_bound, which reseals stored values as "enc:v2:" once both stick
 * keys can be read. The tests write rows straight into the local and shared SQLite files, mostly
 * sealing values while no key is in so that they start as v1. They then insert the keys, run the
 * migration and compare both the returned count and the stored text.
 */
#include "memory/migration.hpp"

#include "memory/envelope.hpp"
#include "memory/sqlite_db.hpp"
#include "memory_fixture.hpp"

namespace zevo::testing {
namespace {

using namespace memory;

// Opens its own connection and returns the first column of the first row. The query has to yield a
// non-null text, since the result is dereferenced without a check.
std::string select_one(const fs::path& path, const std::string& sql) {
    auto db = Db::open(path);
    Stmt stmt(*db, sql);
    EXPECT_EQ(stmt.step(), SQLITE_ROW) << sql;
    return *stmt.text(0);
}

void run_sql(const fs::path& path, const std::string& sql, const std::vector<std::string>& args) {
    auto db = Db::open(path);
    Stmt stmt(*db, sql);
    // An ASSERT in a helper returns from the helper only; the calling test is marked as failed but
    // goes on.
    ASSERT_TRUE(stmt.ok()) << stmt.error();
    // SQLite numbers parameters from 1, so args[0] fills ?1.
    for (std::size_t i = 0; i < args.size(); ++i) stmt.bind_text(static_cast<int>(i + 1), args[i]);
    ASSERT_TRUE(stmt.run().ok());
}

class MigrationTest : public MemoryTest {
protected:
    // Has to run before the keys go in, or mem_encrypt would already produce v2 values. The
    // local_kv note stays plain on purpose, to cover a value that was never sealed.
    void seed_v1_rows() {
        run_sql(local_memory_path(), "INSERT INTO local_kv (key, value, category) VALUES ('k', ?1, 'general')",
                {"plain note"});
        run_sql(local_memory_path(), "INSERT INTO conversations (role, content) VALUES ('user', ?1)",
                {mem_encrypt("hello")});
        run_sql(local_memory_path(),
                "INSERT INTO agent_tasks (id, name, task_type, target, payload, status) VALUES ('t', 'n', 'email', ?1, "
                "?2, 'pending')",
                {mem_encrypt("a@b"), mem_encrypt("body")});
        run_sql(shared_memory_path(),
                "INSERT INTO shared_skills (skill_id, skill_type, name, payload_json) VALUES ('s', 'knowledge', 'n', "
                "?1)",
                {mem_encrypt("{}")});
    }
};

TEST_F(MigrationTest, RaisesEveryKindOnceAndSecondRunDoesNothing) {
    seed_v1_rows();
    EXPECT_EQ(*migrate_memory_to_usb_bound(), 0u);  // no keys: nothing
    EXPECT_EQ(select_one(local_memory_path(), "SELECT value FROM local_kv"), "plain note");
    insert_keys();
    // Four rows for five values: the task's target and payload are raised together and count once.
    EXPECT_EQ(*migrate_memory_to_usb_bound(), 4u);
    for (const auto& [path, sql, plain] : std::vector<std::tuple<fs::path, std::string, std::string>>{
             {local_memory_path(), "SELECT value FROM local_kv", "plain note"},
             {local_memory_path(), "SELECT content FROM conversations", "hello"},
             {local_memory_path(), "SELECT target FROM agent_tasks", "a@b"},
             {local_memory_path(), "SELECT payload FROM agent_tasks", "body"},
             {shared_memory_path(), "SELECT payload_json FROM shared_skills", "{}"}}) {
        const std::string stored = select_one(path, sql);
        EXPECT_TRUE(stored.starts_with("enc:v2:")) << sql;
        EXPECT_EQ(mem_decrypt(stored), plain) << sql;
    }
    EXPECT_EQ(*migrate_memory_to_usb_bound(), 0u);
}

TEST_F(MigrationTest, MarkersAndBracketTextsStayAndTaskHalfRaised) {
    insert_keys();
    const std::string summary = mem_encrypt("x");  // v2 while keys are in
    remove_key_b();
    // Once opened, this text begins with "[" just as the failure markers do, so the migration must
    // leave its v1 envelope untouched.
    const std::string bracket = mem_encrypt("[özet] eski mesajlar");
    // Fifty zero bytes decode as hex but do not open. Resealing the resulting marker would lose
    // the original for good, so the row must stay as it is.
    const std::string foreign = "enc:v1:" + std::string(100, '0');  // does not open here
    run_sql(local_memory_path(), "INSERT INTO conversations (role, content) VALUES ('system', ?1)", {bracket});
    run_sql(local_memory_path(), "INSERT INTO conversations (role, content) VALUES ('user', ?1)", {foreign});
    insert_keys();
    run_sql(local_memory_path(),
            "INSERT INTO agent_tasks (id, name, task_type, target, payload, status) VALUES ('t', 'n', 'x', ?1, "
            "'plain payload', 'pending')",
            {summary});
    // Only the task counts. Its plain payload is sealed, while its target, already v2, keeps the
    // very same text.
    EXPECT_EQ(*migrate_memory_to_usb_bound(), 1u);
    EXPECT_EQ(select_one(local_memory_path(), "SELECT content FROM conversations WHERE role = 'system'"), bracket);
    EXPECT_EQ(select_one(local_memory_path(), "SELECT content FROM conversations WHERE role = 'user'"), foreign);
    EXPECT_EQ(select_one(local_memory_path(), "SELECT target FROM agent_tasks"), summary);
    EXPECT_EQ(mem_decrypt(select_one(local_memory_path(), "SELECT payload FROM agent_tasks")), "plain payload");
}

TEST_F(MigrationTest, EnvironmentOverrideAloneMigratesNothing) {
    seed_v1_rows();
    const fs::path a = home_.path() / "a.bin", b = home_.path() / "b.bin";
    write_bytes(a, 64, 'a');
    write_bytes(b, 64, 'b');
    setenv("ZEVO_ALLOW_ENV_KEYS", "1", 1);
    setenv("ZEVO_KEY_A_PATH", a.c_str(), 1);
    setenv("ZEVO_KEY_B_PATH", b.c_str(), 1);
    // Proves that the lock really is open; otherwise a count of zero would say nothing about the
    // override. It gives no key material, so there is nothing to seal v2 values with.
    ASSERT_TRUE(CryptoShield::check_dual_usb_keys());
    EXPECT_EQ(*migrate_memory_to_usb_bound(), 0u);
}

TEST_F(MigrationTest, UnopenableSharedStoreStillMigratesLocal) {
    seed_v1_rows();
    fs::remove(shared_memory_path());
    fs::create_directory(shared_memory_path());  // a folder cannot be opened as a store
    insert_keys();
    // Three of the four seeded rows are in the local store. The shared store adds none and does
    // not turn the result into an error.
    EXPECT_EQ(*migrate_memory_to_usb_bound(), 3u);
}

TEST_F(MigrationTest, MissingConversationsTableIsAnError) {
    auto db = Db::open(local_memory_path());
    ASSERT_TRUE(db->exec("DROP TABLE conversations").ok());
    insert_keys();
    auto result = migrate_memory_to_usb_bound();
    // A missing table in the local store is reported as an error, unlike a shared store that
    // cannot be opened, and SQLite's own message has to reach the caller.
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().find("no such table"), std::string::npos) << result.error();
}

TEST_F(MigrationTest, RecordsSurviveAReopenWithAFreshKeyDerivation) {
    run_sql(local_memory_path(), "INSERT INTO local_kv (key, value, category) VALUES ('k', ?1, 'general')",
            {mem_encrypt("kalıcı")});
    // A new run derives the v1 key again from the same fingerprint.
    const auto again = CryptoShield{}.derive_polymorphic_key();
    EXPECT_EQ(again.bytes, mem_key_v1().bytes);
    // Initialising a store that already exists must keep its rows.
    ASSERT_TRUE(init_local_memory().ok());
    EXPECT_EQ(mem_decrypt(select_one(local_memory_path(), "SELECT value FROM local_kv")), "kalıcı");
}

}  // namespace
}  // namespace zevo::testing
