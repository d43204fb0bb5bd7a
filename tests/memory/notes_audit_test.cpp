/*
 * Checks the local notes: storing, reading, listing and deleting them, the audit rows this leaves,
 * and the scan for notes that name missing paths. Raw SQL is used beside the notes functions to
 * look at the sealed text or to set columns such as updated_at directly. The audit trail is a
 * separate database, which the fixture initialises after the stores.
 */
#include "memory/audit.hpp"
#include "memory/notes.hpp"
#include "memory/sqlite_db.hpp"
#include "memory/envelope.hpp"
#include "memory/text.hpp"
#include "memory_fixture.hpp"

#include <map>

namespace zevo::testing {
namespace {

using namespace memory;

// The defaulted comparison lets a test match the whole trail at once, so a missing, extra or
// misplaced row fails as well.
struct AuditRow {
    std::string op, key_hash, context;
    bool operator==(const AuditRow&) const = default;
};

std::vector<AuditRow> audit_rows() {
    auto db = Db::open(audit_db_path());
    Stmt stmt(*db, "SELECT op, key_hash, context FROM audit_log WHERE layer = 'local' ORDER BY id");
    std::vector<AuditRow> rows;
    while (stmt.step() == SQLITE_ROW) rows.push_back({*stmt.text(0), *stmt.text(1), *stmt.text(2)});
    return rows;
}

class NotesTest : public MemoryTest {
protected:
    // gtest calls only this override, so the base version must be called by hand to set up the
    // volume roots and stores.
    void SetUp() override {
        MemoryTest::SetUp();
        init_audit_db();
    }
};

TEST_F(NotesTest, StoreGetDeleteAndTheirAuditRows) {
    ASSERT_TRUE(memory_store_local("k", "first", "general").ok());
    ASSERT_TRUE(memory_store_local("k", "second", "preference").ok());
    auto list = memory_list_local(std::nullopt);
    ASSERT_TRUE(list.ok());
    // Storing under an existing key replaces the note, so one entry is left with the newer value
    // and category.
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].value, "second");
    EXPECT_EQ((*list)[0].category, "preference");
    EXPECT_EQ((*list)[0].created_at, (*list)[0].updated_at);
    // The first star unwraps the Result and the second the optional. A missing key is a successful
    // Result with an empty optional, not an error.
    EXPECT_EQ(**memory_get_local("k"), "second");
    EXPECT_FALSE(memory_get_local("missing")->has_value());
    ASSERT_TRUE(memory_delete_local("missing").ok());
    ASSERT_TRUE(memory_delete_local("k").ok());
    const std::string h = audit_key_hash("k");
    EXPECT_EQ(h.size(), 32u);
    // Deleting a missing key succeeds and is still recorded, whereas listing and the lookup of a
    // missing key leave no row in this layer.
    EXPECT_EQ(audit_rows(), (std::vector<AuditRow>{{"write", h, "memory::store_local"},
                                                   {"write", h, "memory::store_local"},
                                                   {"read", h, "memory::get_local"},
                                                   {"delete", audit_key_hash("missing"), "memory::delete_local"},
                                                   {"delete", h, "memory::delete_local"}}));
    EXPECT_EQ(audit_key_hash(""), "(list)");
}

TEST_F(NotesTest, ValuesAreSealedAndPlainValuesReadUnchanged) {
    ASSERT_TRUE(memory_store_local("s", "secret", "general").ok());
    {
        auto db = Db::open(local_memory_path());
        Stmt stmt(*db, "SELECT value FROM local_kv WHERE key = 's'");
        ASSERT_EQ(stmt.step(), SQLITE_ROW);
        EXPECT_TRUE(stmt.text(0)->starts_with("enc:v1:"));
        ASSERT_TRUE(db->exec("INSERT INTO local_kv (key, value) VALUES ('p', 'plain')").ok());
    }
    EXPECT_EQ(**memory_get_local("p"), "plain");
    insert_keys();
    ASSERT_TRUE(memory_store_local("usb", "bound", "general").ok());
    EXPECT_EQ(**memory_get_local("usb"), "bound");
    remove_key_b();
    // A note that cannot be opened is still a successful read, with the marker as its value; one
    // such note must not make the whole listing fail either.
    EXPECT_EQ(**memory_get_local("usb"), MARKER_USB_KEY_REQUIRED);
    EXPECT_TRUE(memory_list_local(std::nullopt).ok());
}

TEST_F(NotesTest, ListFiltersByExactCategoryNewestFirst) {
    auto db = Db::open(local_memory_path());
    // The times are set by hand because notes stored in quick succession could share a timestamp
    // and leave their order open. Row d, with a capital C, must not appear under "correction".
    ASSERT_TRUE(db->exec("INSERT INTO local_kv (key, value, category, updated_at) VALUES "
                         "('a', 'x', 'correction', '2026-01-01 00:00:00'),"
                         "('b', 'y', 'general', '2026-01-03 00:00:00'),"
                         "('c', 'z', 'correction', '2026-01-02 00:00:00'),"
                         "('d', 'w', 'Correction', '2026-01-04 00:00:00')")
                    .ok());
    auto keys = [](const Result<std::vector<LocalMemoryEntry>>& r) {
        std::vector<std::string> k;
        for (const auto& e : *r) k.push_back(e.key);
        return k;
    };
    EXPECT_EQ(keys(memory_list_local("correction")), (std::vector<std::string>{"c", "a"}));
    EXPECT_EQ(keys(memory_list_local(std::nullopt)), (std::vector<std::string>{"d", "b", "c", "a"}));
    // A NULL category makes the whole listing fail instead of dropping that row.
    ASSERT_TRUE(db->exec("INSERT INTO local_kv (key, value, category) VALUES ('n', 'v', NULL)").ok());
    EXPECT_FALSE(memory_list_local(std::nullopt).ok());
}

TEST_F(NotesTest, StalePathScan) {
    const fs::path existing = home_.path() / "exists.txt";
    write_bytes(existing, 1);
    struct Case {
        std::string key, value;
        std::optional<std::string> reason;  // nullopt: not reported
    };
    const std::string home = home_.path().string();
    // After trimming, a value starting with "/" or "~" is checked as a path; the others are
    // ignored. Only the tilde itself is replaced, so "~bob/x" becomes the home path followed
    // directly by "bob/x", with no look-up of a user bob.
    const std::vector<Case> cases = {
        {"existing", existing.string(), std::nullopt},
        {"folder", home, std::nullopt},
        {"root", "/", std::nullopt},
        {"gone", "/no/such/file", "Dosya bulunamadı: /no/such/file"},
        {"slash-command", "/help me", "Dosya bulunamadı: /help me"},
        {"tilde", "~/missing.txt", "Dosya bulunamadı: " + home + "/missing.txt"},
        {"tilde-user", "~bob/x", "Dosya bulunamadı: " + home + "bob/x"},
        {"tilde-existing", "~/exists.txt", std::nullopt},
        {"padded", "  /padded/gone \n", "Dosya bulunamadı: /padded/gone"},
        {"relative", "./x", std::nullopt},
        {"marker", "[şifre çözülemedi]", std::nullopt},
        {"brace", "{\"a\":1}", std::nullopt},
        {"empty", "   ", std::nullopt},
    };
    for (const auto& c : cases) ASSERT_TRUE(memory_store_local(c.key, c.value, "general").ok());
    const auto found = scan_for_stale_paths();
    std::map<std::string, StaleMemoryEntry> by_key;
    for (const auto& f : found) by_key[f.key] = f;
    for (const auto& c : cases) {
        if (!c.reason) {
            EXPECT_FALSE(by_key.count(c.key)) << c.key;
            continue;
        }
        ASSERT_TRUE(by_key.count(c.key)) << c.key;
        EXPECT_EQ(by_key[c.key].reason, *c.reason);
        // stored_path is the trimmed value with its tilde kept; the expanded path shows up in the
        // reason.
        EXPECT_EQ(by_key[c.key].stored_path, std::string(trim_unicode_whitespace(c.value)));
    }
    EXPECT_EQ(by_key["tilde"].stored_path, "~/missing.txt");
    auto stale_rows = [] {
        int n = 0;
        for (const auto& r : audit_rows()) n += r.op == "stale";
        return n;
    };
    // The five are gone, slash-command, tilde, tilde-user and padded. A repeated scan records its
    // findings again, hence ten below.
    EXPECT_EQ(stale_rows(), 5);
    (void)scan_for_stale_paths();
    EXPECT_EQ(stale_rows(), 10);
}

TEST_F(NotesTest, StaleScanWithHomeUnsetExpandsTildeToTheAccountsHome) {
    ASSERT_TRUE(memory_store_local("t", "~/kept", "general").ok());
    ASSERT_TRUE(memory_store_local("u", "~/gone", "general").ok());
    fs::create_directories(home_.path() / "kept");
    std::vector<StaleMemoryEntry> found;
    {
        WithoutHome no_home(home_.path());  // the data folder stays where it is
        found = scan_for_stale_paths();
    }
    // The folder "~/kept" exists, so only "u" is reported. Had the tilde not been expanded to the
    // right home, "t" would be reported too.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].key, "u");
    EXPECT_EQ(found[0].reason, "Dosya bulunamadı: " + (home_.path() / "gone").string());
}

}  // namespace
}  // namespace zevo::testing
