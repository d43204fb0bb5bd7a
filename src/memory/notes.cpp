/*
 * Keeps notes in the local store's local_kv table, with the value sealed and the key, category and
 * times left readable. Writers seal the value before entering the store's write, and log the
 * operation only after that write has succeeded. memory_store_local replaces a note under the same
 * key, while memory_add_local searches for a free suffixed key inside the write and returns the
 * one it took. Readers open the value again, so a record that cannot be opened appears as a marker
 * text rather than as an error.
 */
#include "memory/notes.hpp"

#include <mutex>

#include "memory/audit.hpp"
#include "memory/envelope.hpp"
#include "memory/stores.hpp"
#include "memory/text_limits.hpp"

namespace zevo::memory {

nlohmann::ordered_json to_json(const LocalMemoryEntry& e) {
    return {{"key", e.key},
            {"value", e.value},
            {"category", e.category},
            {"created_at", e.created_at},
            {"updated_at", e.updated_at}};
}

Status memory_store_local(const std::string& key, const std::string& value, const std::string& category) {
    // Checked before anything is sealed or written, so a refused text leaves the store untouched.
    if (auto st = check_stored_texts({{"value", value}, {"key", key}, {"category", category}}); !st) return st;
    const std::string sealed = mem_encrypt(value);
    auto written = write_local_store("Yerel yazma hatası: ", [&](Db& db) {
        Stmt stmt(db,
                  "INSERT OR REPLACE INTO local_kv (key, value, category, updated_at) "
                  "VALUES (?1, ?2, ?3, datetime('now'))");
        if (!stmt.ok()) return Status::fail("Yerel yazma hatası: " + stmt.error());
        stmt.bind_text(1, key);
        stmt.bind_text(2, sealed);
        stmt.bind_text(3, category);
        if (auto st = stmt.run(); !st) return Status::fail("Yerel yazma hatası: " + st.error());
        return Status::success();
    });
    if (!written) return written;
    log_op("local", "write", key, "memory::store_local");
    return Status::success();
}

namespace {

// Where the search for a free key starts: after the suffix this process took
// last for the same key of the same file, so many notes under one key cost
// one look-up each. The look-ups inside the write decide; this only skips.
struct SuffixHint {
    std::mutex mutex;
    // Only one file and key pair is remembered; a note added under another key takes its place,
    // and the search for the first key then starts over at the key itself.
    std::string file_and_key;
    int last = 0;  // 1: the key itself; n >= 2: "{key}_{n}"
};

SuffixHint& suffix_hint() {
    static SuffixHint hint;
    return hint;
}

std::string with_suffix(const std::string& key, int n) { return n < 2 ? key : key + "_" + std::to_string(n); }

}  // namespace

Result<std::string> memory_add_local(const std::string& key, const std::string& value, const std::string& category) {
    constexpr std::string_view kFail = "Yerel yazma hatası: ";
    const std::string sealed = mem_encrypt(value);
    // The path is part of the hint's identity, so a suffix taken in one store file does not steer
    // the search in another.
    const std::string file_and_key = local_memory_path().string() + '\n' + key;
    std::string chosen;
    auto written = write_local_store(kFail, [&](Db& db) {
        auto fail = [&](const std::string& message) { return Status::fail(std::string(kFail) + message); };
        auto& hint = suffix_hint();
        int n = 1;
        {
            std::lock_guard lock(hint.mutex);
            if (hint.file_and_key == file_and_key) n = hint.last + 1;
        }
        Stmt taken(db, "SELECT 1 FROM local_kv WHERE key = ?1");
        if (!taken.ok()) return fail(taken.error());
        for (;; ++n) {
            chosen = with_suffix(key, n);
            taken.reset();
            taken.bind_text(1, chosen);
            const int rc = taken.step();
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) return fail(taken.error());
        }
        // A plain INSERT, so a key that did clash would not silently replace the existing note.
        Stmt stmt(db,
                  "INSERT INTO local_kv (key, value, category, updated_at) "
                  "VALUES (?1, ?2, ?3, datetime('now'))");
        if (!stmt.ok()) return fail(stmt.error());
        stmt.bind_text(1, chosen);
        stmt.bind_text(2, sealed);
        stmt.bind_text(3, category);
        if (auto st = stmt.run(); !st) return fail(st.error());
        // The hint is stored before the write's outcome is known: if the write then fails, the
        // next search starts higher and leaves a gap. Likewise, a deleted last suffix is not
        // reused while the hint stands.
        std::lock_guard lock(hint.mutex);
        hint.file_and_key = file_and_key;
        hint.last = n;
        return Status::success();
    });
    if (!written) return std::move(written).take_error();
    log_op("local", "write", chosen, "memory::store_local");
    return chosen;
}

Result<std::optional<std::string>> memory_get_local(const std::string& key) {
    using R = Result<std::optional<std::string>>;
    auto db = open_local_store();
    if (!db) return std::move(db).take_error();
    Stmt stmt(*db, "SELECT value FROM local_kv WHERE key = ?1");
    if (!stmt.ok()) return R::fail("Yerel okuma hatası: " + stmt.error());
    stmt.bind_text(1, key);
    const int rc = stmt.step();
    // A missing key is a success with an empty optional, and it is not logged as a read.
    if (rc == SQLITE_DONE) return std::optional<std::string>{};
    if (rc != SQLITE_ROW) return R::fail("Yerel okuma hatası: " + stmt.error());
    auto value = stmt.text(0);
    if (!value) return R::fail("Yerel okuma hatası: " + value.error());
    log_op("local", "read", key, "memory::get_local");
    return std::optional<std::string>(mem_decrypt(*value));
}

Result<std::vector<LocalMemoryEntry>> memory_list_local(const std::optional<std::string>& category) {
    using R = Result<std::vector<LocalMemoryEntry>>;
    auto db = open_local_store();
    if (!db) return std::move(db).take_error();
    // The order from the row ids alone, so the sort never holds the values;
    // then one row at a time until the answer's budget is spent.
    std::vector<std::int64_t> order;
    {
        Stmt ids(*db, category ? "SELECT rowid FROM local_kv WHERE category = ?1 ORDER BY updated_at DESC, rowid DESC"
                               : "SELECT rowid FROM local_kv ORDER BY updated_at DESC, rowid DESC");
        if (!ids.ok()) return R::fail(ids.error());
        if (category) ids.bind_text(1, *category);
        int rc;
        while ((rc = ids.step()) == SQLITE_ROW) order.push_back(sqlite3_column_int64(ids.raw(), 0));
        if (rc != SQLITE_DONE) return R::fail(ids.error());
    }
    Stmt stmt(*db, "SELECT key, value, category, created_at, updated_at FROM local_kv WHERE rowid = ?1");
    if (!stmt.ok()) return R::fail(stmt.error());
    std::vector<LocalMemoryEntry> out;
    RecordOpener opener;
    AnswerBudget budget;
    for (const std::int64_t rowid : order) {
        stmt.reset();
        stmt.bind_int64(1, rowid);
        const int rc = stmt.step();
        if (rc == SQLITE_DONE) continue;  // deleted meanwhile
        if (rc != SQLITE_ROW) return R::fail(stmt.error());
        LocalMemoryEntry e;
        // The numbers are column positions in the SELECT above, so the two lists must change
        // together.
        for (auto [col, field] : {std::pair{0, &e.key}, {1, &e.value}, {2, &e.category}, {3, &e.created_at},
                                  {4, &e.updated_at}}) {
            auto t = stmt.text(col);
            if (!t) return R::fail(t.error());
            *field = std::move(t).value();
        }
        // Opened before the budget is asked, so the budget is given the readable text and not the
        // stored hex.
        e.value = opener.open(e.value);
        // The first row that does not fit ends the list, and the rows before it are returned as a
        // success.
        if (!budget.take({e.key, e.value, e.category, e.created_at, e.updated_at})) break;
        out.push_back(std::move(e));
    }
    return out;
}

Status memory_delete_local(const std::string& key) {
    auto written = write_local_store("Silme hatası: ", [&](Db& db) {
        Stmt stmt(db, "DELETE FROM local_kv WHERE key = ?1");
        if (!stmt.ok()) return Status::fail("Silme hatası: " + stmt.error());
        stmt.bind_text(1, key);
        // Deleting a key that does not exist matches no row, which SQLite reports as success, so
        // it is logged as a delete too.
        if (auto st = stmt.run(); !st) return Status::fail("Silme hatası: " + st.error());
        return Status::success();
    });
    if (!written) return written;
    log_op("local", "delete", key, "memory::delete_local");
    return Status::success();
}

}  // namespace zevo::memory
