#include "memory/migration.hpp"

#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "memory/envelope.hpp"
#include "memory/stores.hpp"

namespace zevo::memory {

namespace {

// The value rule: nullopt leaves the stored text unchanged.
std::optional<std::string> reseal(const std::string& stored) {
    if (stored.starts_with(ENVELOPE_V2_PREFIX)) return std::nullopt;
    const std::string opened = mem_decrypt(stored);
    if (!opened.empty() && opened.front() == '[') return std::nullopt;
    return mem_encrypt(opened);
}

struct Pair {
    std::string key;  // text key, or an integer id rendered as text
    std::int64_t id = 0;
    std::string value;
};

// Reads (key, value) pairs; rows that cannot be read are skipped.
Result<std::vector<Pair>> read_pairs(const Db& db, const char* sql, bool integer_key) {
    Stmt stmt(db, sql);
    if (!stmt.ok()) return Result<std::vector<Pair>>::fail(stmt.error());
    std::vector<Pair> rows;
    int rc;
    while ((rc = stmt.step()) == SQLITE_ROW) {
        Pair p;
        if (integer_key) {
            auto id = stmt.int64(0);
            if (!id) continue;
            p.id = *id;
        } else {
            auto key = stmt.text(0);
            if (!key) continue;
            p.key = std::move(key).value();
        }
        auto value = stmt.text(1);
        if (!value) continue;
        p.value = std::move(value).value();
        rows.push_back(std::move(p));
    }
    if (rc != SQLITE_DONE) return Result<std::vector<Pair>>::fail(stmt.error());
    return rows;
}

// Compare-and-set write-back: true when exactly the row read was rewritten.
bool write_back(const Db& db, const char* sql, const Pair& row, bool integer_key, const std::string& sealed) {
    Stmt stmt(db, sql);
    if (!stmt.ok()) return false;
    stmt.bind_text(1, sealed);
    if (integer_key) stmt.bind_int64(2, row.id);
    else stmt.bind_text(2, row.key);
    stmt.bind_text(3, row.value);
    return stmt.run().ok() && db.changes() == 1;
}

std::uint64_t migrate_pairs(const Db& db, const std::vector<Pair>& rows, const char* update, bool integer_key) {
    std::uint64_t count = 0;
    for (const auto& row : rows) {
        auto sealed = reseal(row.value);
        if (!sealed || !sealed->starts_with(ENVELOPE_V2_PREFIX)) continue;
        if (write_back(db, update, row, integer_key, *sealed)) ++count;
    }
    return count;
}

std::uint64_t migrate_tasks(const Db& db) {
    struct Task {
        std::string id, target, payload;
    };
    std::vector<Task> tasks;
    {
        Stmt stmt(db, "SELECT id, target, payload FROM agent_tasks");
        if (!stmt.ok()) return 0;
        int rc;
        while ((rc = stmt.step()) == SQLITE_ROW) {
            auto id = stmt.text(0);
            auto target = stmt.text(1);
            auto payload = stmt.text(2);
            if (!id || !target || !payload) continue;
            tasks.push_back({std::move(id).value(), std::move(target).value(), std::move(payload).value()});
        }
        if (rc != SQLITE_DONE) return 0;
    }
    std::uint64_t count = 0;
    for (const auto& t : tasks) {
        const std::string target = reseal(t.target).value_or(t.target);
        const std::string payload = reseal(t.payload).value_or(t.payload);
        if (target == t.target && payload == t.payload) continue;
        Stmt stmt(db,
                  "UPDATE agent_tasks SET target = ?1, payload = ?2 WHERE id = ?3 AND target = ?4 AND payload = ?5");
        if (!stmt.ok()) continue;
        stmt.bind_text(1, target);
        stmt.bind_text(2, payload);
        stmt.bind_text(3, t.id);
        stmt.bind_text(4, t.target);
        stmt.bind_text(5, t.payload);
        if (stmt.run().ok() && db.changes() == 1) ++count;
    }
    return count;
}

}  // namespace

Result<std::uint64_t> migrate_memory_to_usb_bound() {
    if (!mem_key_v2()) return std::uint64_t{0};
    auto local = Db::open(local_memory_path());
    if (!local) return Result<std::uint64_t>::fail(local.error());

    auto conversations = read_pairs(*local, "SELECT id, content FROM conversations", true);
    if (!conversations) return Result<std::uint64_t>::fail(conversations.error());
    std::uint64_t count = migrate_pairs(
        *local, *conversations, "UPDATE conversations SET content = ?1 WHERE id = ?2 AND content = ?3", true);

    if (auto notes = read_pairs(*local, "SELECT key, value FROM local_kv", false))
        count += migrate_pairs(*local, *notes, "UPDATE local_kv SET value = ?1 WHERE key = ?2 AND value = ?3", false);

    count += migrate_tasks(*local);

    if (auto shared = Db::open(shared_memory_path())) {
        if (auto skills = read_pairs(*shared, "SELECT skill_id, payload_json FROM shared_skills", false))
            count += migrate_pairs(*shared, *skills,
                                   "UPDATE shared_skills SET payload_json = ?1 WHERE skill_id = ?2 AND payload_json = ?3",
                                   false);
    }

    if (count > 0)
        log::info("[USB-CRYPTO] " + std::to_string(count) +
                  " kayıt (konuşma+skill) USB-bağlı (v2) şemaya yükseltildi.");
    return count;
}

}  // namespace zevo::memory
