#include "memory/graph_reads.hpp"

#include <sqlite3.h>

#include "memory/stores.hpp"

namespace zevo::memory {

namespace {

// Rows of one or two text columns of a limited query.
template <class Row>
Result<std::vector<Row>> read_rows(Result<Db> db, const char* sql, std::int64_t limit, std::size_t max_bytes) {
    using R = Result<std::vector<Row>>;
    if (!db) return std::move(db).take_error();
    Stmt stmt(*db, sql);
    if (!stmt.ok()) return R::fail(stmt.error());
    stmt.bind_int64(1, limit);
    std::vector<Row> out;
    std::size_t bytes = 0;
    const auto fits = [&](std::size_t more) { return (bytes += more) <= max_bytes; };
    int rc;
    while ((rc = stmt.step()) == SQLITE_ROW) {
        // Sizes first: a row past the budget is never copied out.
        if (!fits(static_cast<std::size_t>(sqlite3_column_bytes(stmt.raw(), 0))) ||
            (!std::is_same_v<Row, std::string> && !fits(static_cast<std::size_t>(sqlite3_column_bytes(stmt.raw(), 1)))))
            break;
        auto first = stmt.text(0);
        if (!first) return R::fail(first.error());
        if constexpr (std::is_same_v<Row, std::string>) {
            out.push_back(std::move(first).value());
        } else {
            auto second = stmt.text(1);
            if (!second) return R::fail(second.error());
            out.emplace_back(std::move(first).value(), std::move(second).value());
        }
    }
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return R::fail(stmt.error());
    return out;
}

}  // namespace

Result<std::vector<IdLabel>> newest_skill_labels(std::int64_t limit, std::size_t max_bytes) {
    return read_rows<IdLabel>(open_shared_store(),
                              "SELECT skill_id, name FROM shared_skills ORDER BY created_at DESC LIMIT ?1", limit,
                              max_bytes);
}

Result<std::vector<std::string>> newest_note_keys(std::int64_t limit, std::size_t max_bytes) {
    return read_rows<std::string>(open_local_store(),
                                  "SELECT key FROM local_kv ORDER BY updated_at DESC, rowid DESC LIMIT ?1", limit,
                                  max_bytes);
}

Result<std::vector<IdLabel>> first_task_labels(std::int64_t limit, std::size_t max_bytes) {
    return read_rows<IdLabel>(open_local_store(), "SELECT id, name FROM agent_tasks ORDER BY next_run ASC LIMIT ?1",
                              limit, max_bytes);
}

}  // namespace zevo::memory
