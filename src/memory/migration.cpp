/*
 * Finds stored texts that are plain or sealed under v1 and writes them back newly sealed. Rows are
 * first read into memory through a store's reader, reseal decides what changes, and write_back
 * sends the updates to that store's writer in batches. Each update names the old text in its WHERE
 * clause, so a row changed in between matches nothing and is not counted. Queued changes point
 * into the row vectors, which must stay alive and unresized until write_back returns.
 */
#include "memory/migration.hpp"

#include <algorithm>
#include <functional>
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
    // The three markers begin with '[', so a record that would not open keeps its ciphertext
    // instead of being replaced by a marker.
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

// Binds one compare-and-set change to the update statement.
using Bind = std::function<void(Stmt&)>;

// Rows written back per write of the store's writer.
constexpr std::size_t kBatch = 256;

// Runs the compare-and-set `update` for every change through the store's
// writer; the number of rows rewritten (a change whose row moved on in the
// meantime rewrites nothing).
std::uint64_t write_back(StoreFile& file, const char* update, const std::vector<Bind>& changes) {
    std::uint64_t count = 0;
    for (std::size_t at = 0; at < changes.size(); at += kBatch) {
        // 600 changes make three writes: 0 to 255, 256 to 511 and 512 to 599.
        const std::size_t end = std::min(changes.size(), at + kBatch);
        std::uint64_t rewritten = 0;
        auto written = file.write(
            [&](Db& db) {
                // Cleared on entry so that a repeated run of this callable would not count its
                // rows twice.
                rewritten = 0;
                Stmt stmt(db, update);
                if (!stmt.ok()) return Status::fail(stmt.error());
                for (std::size_t i = at; i < end; ++i) {
                    stmt.reset();
                    changes[i](stmt);
                    // A row that fails or no longer matches is left uncounted, and the rest of the
                    // batch goes on.
                    if (stmt.run().ok() && db.changes() == 1) ++rewritten;
                }
                return Status::success();
            },
            "");
        // A batch counts only once its write reports success; a failed one adds nothing and later
        // batches are still tried.
        if (written) count += rewritten;
    }
    return count;
}

std::uint64_t migrate_pairs(StoreFile& file, const std::vector<Pair>& rows, const char* update, bool integer_key) {
    // One slot per row, sized up front: the changes keep references into this vector, and index i
    // means the same row here as in rows.
    std::vector<std::string> sealed(rows.size());
    std::vector<Bind> changes;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto raised = reseal(rows[i].value);
        // mem_encrypt falls back to v1 when the USB keys are gone, and such a result is not
        // written.
        if (!raised || !raised->starts_with(ENVELOPE_V2_PREFIX)) continue;
        sealed[i] = std::move(*raised);
        // The loop index is copied because the change runs after the loop has ended; everything
        // else is held by reference.
        changes.push_back([&, i](Stmt& stmt) {
            stmt.bind_text(1, sealed[i]);
            if (integer_key) stmt.bind_int64(2, rows[i].id);
            else stmt.bind_text(2, rows[i].key);
            stmt.bind_text(3, rows[i].value);
        });
    }
    return write_back(file, update, changes);
}

std::uint64_t migrate_tasks(StoreFile& file, const Db& reader) {
    struct Task {
        std::string id, target, payload, new_target, new_payload;
    };
    std::vector<Task> tasks;
    {
        Stmt stmt(reader, "SELECT id, target, payload FROM agent_tasks");
        if (!stmt.ok()) return 0;
        int rc;
        while ((rc = stmt.step()) == SQLITE_ROW) {
            auto id = stmt.text(0);
            auto target = stmt.text(1);
            auto payload = stmt.text(2);
            if (!id || !target || !payload) continue;
            Task t{std::move(id).value(), std::move(target).value(), std::move(payload).value(), {}, {}};
            // A column with nothing to raise keeps the text that was read, so one update can write
            // both: a v2 target beside a plain payload changes only the payload.
            t.new_target = reseal(t.target).value_or(t.target);
            t.new_payload = reseal(t.payload).value_or(t.payload);
            if (t.new_target == t.target && t.new_payload == t.payload) continue;
            tasks.push_back(std::move(t));
        }
        // A read that breaks off gives up all tasks, even those already collected.
        if (rc != SQLITE_DONE) return 0;
    }
    std::vector<Bind> changes;
    // Built after tasks is complete, since growing the vector could move the elements these
    // references name.
    for (const auto& t : tasks)
        changes.push_back([&t](Stmt& stmt) {
            stmt.bind_text(1, t.new_target);
            stmt.bind_text(2, t.new_payload);
            stmt.bind_text(3, t.id);
            stmt.bind_text(4, t.target);
            stmt.bind_text(5, t.payload);
        });
    return write_back(file,
                      "UPDATE agent_tasks SET target = ?1, payload = ?2 WHERE id = ?3 AND target = ?4 AND payload = ?5",
                      changes);
}

}  // namespace

Result<std::uint64_t> migrate_memory_to_usb_bound() {
    using R = Result<std::uint64_t>;
    if (!mem_key_v2()) return std::uint64_t{0};
    auto local = store_file(local_memory_path());
    if (!local) return R::fail(local.error());
    auto reader = (*local)->reader();
    if (!reader) return R::fail(reader.error());

    auto conversations = read_pairs(*reader, "SELECT id, content FROM conversations", true);
    if (!conversations) return R::fail(conversations.error());
    std::uint64_t count = migrate_pairs(**local, *conversations,
                                        "UPDATE conversations SET content = ?1 WHERE id = ?2 AND content = ?3", true);

    // From here on a store or table that cannot be read is skipped, so the rows already rewritten
    // are still reported.
    if (auto notes = read_pairs(*reader, "SELECT key, value FROM local_kv", false))
        count +=
            migrate_pairs(**local, *notes, "UPDATE local_kv SET value = ?1 WHERE key = ?2 AND value = ?3", false);

    count += migrate_tasks(**local, *reader);

    if (auto shared = store_file(shared_memory_path()))
        if (auto shared_reader = (*shared)->reader())
            if (auto skills = read_pairs(*shared_reader, "SELECT skill_id, payload_json FROM shared_skills", false))
                count += migrate_pairs(
                    **shared, *skills,
                    "UPDATE shared_skills SET payload_json = ?1 WHERE skill_id = ?2 AND payload_json = ?3", false);

    if (count > 0)
        log::info("[USB-CRYPTO] " + std::to_string(count) +
                  " kayıt (konuşma+skill) USB-bağlı (v2) şemaya yükseltildi.");
    return count;
}

}  // namespace zevo::memory
