/*
 * Reads short label lists from the shared and local stores within a row limit and a byte budget.
 * Three thin functions supply SQL to read_rows, which first collects ordered row ids and then
 * fetches texts one row at a time. The ordering query takes the limit as ?1 and the row query
 * takes a rowid as ?1, so new queries must keep those slots. Reaching the budget ends the list
 * early and still counts as success.
 */
#include "memory/graph_reads.hpp"

#include <sqlite3.h>

#include "memory/stores.hpp"

namespace zevo::memory {

namespace {

// Rows of one or two text columns: the row ids in the store's order from
// `order_sql` (so a sort never holds the texts), then each row's columns
// from `row_sql`, until the limit or the byte budget.
template <class Row>
Result<std::vector<Row>> read_rows(Result<Db> db, const char* order_sql, const char* row_sql, std::int64_t limit,
                                   std::size_t max_bytes) {
    using R = Result<std::vector<Row>>;
    if (!db) return std::move(db).take_error();
    std::vector<std::int64_t> order;
    {
        Stmt ids(*db, order_sql);
        if (!ids.ok()) return R::fail(ids.error());
        // SQLite reads a negative LIMIT as no limit, and 0 yields an empty list.
        ids.bind_int64(1, limit);
        int rc;
        while ((rc = ids.step()) == SQLITE_ROW) order.push_back(sqlite3_column_int64(ids.raw(), 0));
        if (rc != SQLITE_DONE) return R::fail(ids.error());
    }
    Stmt stmt(*db, row_sql);
    if (!stmt.ok()) return R::fail(stmt.error());
    std::vector<Row> out;
    std::size_t bytes = 0;
    // Adds first, then compares, so the caller must stop at the first false. With a budget of 10,
    // texts of 4 and 6 bytes fit exactly; one more byte makes 11 and ends the list.
    const auto fits = [&](std::size_t more) { return (bytes += more) <= max_bytes; };
    for (const std::int64_t rowid : order) {
        // SQLite refuses to bind a statement that has been stepped and not reset, so the reset
        // comes before the bind.
        stmt.reset();
        stmt.bind_int64(1, rowid);
        const int rc = stmt.step();
        if (rc == SQLITE_DONE) continue;  // deleted meanwhile
        if (rc != SQLITE_ROW) return R::fail(stmt.error());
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
    return out;
}

}  // namespace

Result<std::vector<IdLabel>> newest_skill_labels(std::int64_t limit, std::size_t max_bytes) {
    return read_rows<IdLabel>(open_shared_store(), "SELECT rowid FROM shared_skills ORDER BY created_at DESC LIMIT ?1",
                              "SELECT skill_id, name FROM shared_skills WHERE rowid = ?1", limit, max_bytes);
}

Result<std::vector<std::string>> newest_note_keys(std::int64_t limit, std::size_t max_bytes) {
    return read_rows<std::string>(open_local_store(),
                                  "SELECT rowid FROM local_kv ORDER BY updated_at DESC, rowid DESC LIMIT ?1",
                                  "SELECT key FROM local_kv WHERE rowid = ?1", limit, max_bytes);
}

Result<std::vector<IdLabel>> first_task_labels(std::int64_t limit, std::size_t max_bytes) {
    return read_rows<IdLabel>(open_local_store(), "SELECT rowid FROM agent_tasks ORDER BY next_run ASC LIMIT ?1",
                              "SELECT id, name FROM agent_tasks WHERE rowid = ?1", limit, max_bytes);
}

}  // namespace zevo::memory
