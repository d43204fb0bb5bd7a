/*
 * Keeps scheduled agent tasks in the agent_tasks table of the local SQLite store and converts them
 * to and from JSON. Writes share one helper that prepares, binds and runs a single statement;
 * reads share one row decoder that depends on column order. The target and payload are sealed on
 * saving and opened on reading, so callers see plain text. A run goes from pending to running
 * through claim_agent_task, which succeeds only if the task is unchanged since it was read, and
 * ends with finish_agent_task, which can schedule the next run.
 */
#include "memory/agent_tasks.hpp"

#include <functional>

#include "base/json_strict.hpp"
#include "memory/envelope.hpp"
#include "memory/stores.hpp"
#include "memory/text_limits.hpp"

namespace zevo::memory {

namespace {

// read_task_row finds these columns by position, so a change of order here must be made there too,
// and in the query of list_tasks_with_status, which repeats the list. The space at the end
// separates it from the clause that read_tasks appends.
constexpr const char* kColumns =
    "SELECT id, name, description, task_type, target, payload, cron_expression, next_run, status, last_run_result "
    "FROM agent_tasks ";

// Turns a missing value into JSON null, so the key stays in the object.
nlohmann::ordered_json opt(const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; }

// The ten columns of kColumns from the current row.
Result<AgentTask> read_task_row(const Stmt& stmt, RecordOpener& opener) {
    AgentTask t;
    // These columns must hold text, and the first one that can't be read ends the whole row with
    // its error. The loop after this one handles the four columns that may be NULL.
    for (auto [col, field] : {std::pair{0, &t.id}, {1, &t.name}, {3, &t.task_type}, {4, &t.target},
                              {5, &t.payload}, {8, &t.status}}) {
        auto v = stmt.text(col);
        if (!v) return std::move(v).take_error();
        *field = std::move(v).value();
    }
    for (auto [col, field] : {std::pair{2, &t.description}, {6, &t.cron_expression}, {7, &t.next_run},
                              {9, &t.last_run_result}}) {
        auto v = stmt.opt_text(col);
        if (!v) return std::move(v).take_error();
        *field = std::move(v).value();
    }
    // The counterpart of the sealing in save_agent_task; only these two fields are sealed. It
    // happens before read_tasks measures the row, so the budget counts the opened texts.
    t.target = opener.open(t.target);
    t.payload = opener.open(t.payload);
    return t;
}

// With a budget, the list ends at the first task whose texts no longer fit.
Result<std::vector<AgentTask>> read_tasks(const char* where, AnswerBudget* budget = nullptr) {
    using R = Result<std::vector<AgentTask>>;
    auto db = open_local_store();
    if (!db) return std::move(db).take_error();
    // Declared after db, and so destroyed before it: a statement must be finalised before its
    // connection closes.
    Stmt stmt(*db, std::string(kColumns) + where);
    if (!stmt.ok()) return R::fail(stmt.error());
    std::vector<AgentTask> out;
    RecordOpener opener;
    // Lives outside the loop because its last value tells a normal end (SQLITE_DONE) from a failed
    // step, which would otherwise look like a shorter list.
    int rc;
    while ((rc = stmt.step()) == SQLITE_ROW) {
        auto t = read_task_row(stmt, opener);
        if (!t) return std::move(t).take_error();
        if (budget && !budget->take({t->id, t->name, t->description.value_or(""), t->task_type, t->target,
                                     t->payload, t->cron_expression.value_or(""), t->next_run.value_or(""),
                                     t->status, t->last_run_result.value_or("")})) {
            // The last step returned SQLITE_ROW, so without this the check after the loop would
            // report an error for a list that was merely cut short.
            rc = SQLITE_DONE;
            break;
        }
        out.push_back(std::move(t).value());
    }
    if (rc != SQLITE_DONE) return R::fail(stmt.error());
    return out;
}

// One statement through the store's group commit; `changed` gets the rows it changed.
Status run_with_prefix(const std::string& sql, const char* prefix, const std::function<void(Stmt&)>& bind,
                       int* changed = nullptr) {
    // Each failure carries the prefix, which names the operation for the user. The callbacks
    // capture the caller's variables by reference, so those must live until this call returns.
    return write_local_store(prefix, [&](Db& db) {
        Stmt stmt(db, sql);
        if (!stmt.ok()) return Status::fail(prefix + stmt.error());
        bind(stmt);
        if (auto st = stmt.run(); !st) return Status::fail(prefix + st.error());
        // Read right after the statement ran, because the count belongs to the connection and the
        // next write would replace it.
        if (changed) *changed = db.changes();
        return Status::success();
    });
}

// Built once, on first use. It has to agree with task_from_record: a field that is required here
// is read there without a check, so making one optional in this table alone would turn its absence
// into an exception.
const base::json_strict::Schema& task_schema() {
    using base::json_strict::Kind;
    using base::json_strict::Presence;
    static const base::json_strict::Schema schema{"struct AgentTask",
                                                  {{"id", Kind::String},
                                                   {"name", Kind::String},
                                                   {"description", Kind::String, Presence::Optional},
                                                   {"task_type", Kind::String},
                                                   {"target", Kind::String},
                                                   {"payload", Kind::String},
                                                   {"cron_expression", Kind::String, Presence::Optional},
                                                   {"next_run", Kind::String, Presence::Optional},
                                                   {"status", Kind::String},
                                                   {"last_run_result", Kind::String, Presence::Optional}}};
    return schema;
}

// Only for records that have passed task_schema: at() throws when a required key is missing.
AgentTask task_from_record(const nlohmann::ordered_json& r) {
    // An absent key becomes an empty optional, which save_agent_task later stores as NULL.
    auto opt_field = [&r](const char* key) -> std::optional<std::string> {
        if (!r.contains(key)) return std::nullopt;
        return r.at(key).get<std::string>();
    };
    AgentTask t;
    t.id = r.at("id").get<std::string>();
    t.name = r.at("name").get<std::string>();
    t.description = opt_field("description");
    t.task_type = r.at("task_type").get<std::string>();
    t.target = r.at("target").get<std::string>();
    t.payload = r.at("payload").get<std::string>();
    t.cron_expression = opt_field("cron_expression");
    t.next_run = opt_field("next_run");
    t.status = r.at("status").get<std::string>();
    t.last_run_result = opt_field("last_run_result");
    return t;
}

}  // namespace

// Reads JSON text, while agent_task_from_value takes a value that is already parsed. Both apply
// the same schema, so the same rules hold whichever way a task arrives.
Result<AgentTask> agent_task_from_json(std::string_view text) {
    auto record = base::json_strict::read_record(text, task_schema());
    if (!record) return std::move(record).take_error();
    return task_from_record(*record);
}

Result<AgentTask> agent_task_from_value(const nlohmann::json& value) {
    auto record = base::json_strict::read_record_value(value, task_schema());
    if (!record) return std::move(record).take_error();
    return task_from_record(*record);
}

nlohmann::ordered_json to_json(const AgentTask& t) {
    return {{"id", t.id},
            {"name", t.name},
            {"description", opt(t.description)},
            {"task_type", t.task_type},
            {"target", t.target},
            {"payload", t.payload},
            {"cron_expression", opt(t.cron_expression)},
            {"next_run", opt(t.next_run)},
            {"status", t.status},
            {"last_run_result", opt(t.last_run_result)}};
}

Status save_agent_task(const AgentTask& t) {
    // The limits apply to the plain texts, before sealing. If one is refused, the save stops here
    // and nothing is written.
    if (auto st = check_stored_texts({{"payload", t.payload},
                                      {"target", t.target},
                                      {"description", t.description.value_or("")},
                                      {"name", t.name},
                                      {"id", t.id},
                                      {"task_type", t.task_type},
                                      {"cron_expression", t.cron_expression.value_or("")},
                                      {"next_run", t.next_run.value_or("")},
                                      {"status", t.status},
                                      {"last_run_result", t.last_run_result.value_or("")}});
        !st)
        return st;
    // The sealed texts are separate locals, so the caller's task keeps its plain values, and they
    // stay alive while the statement binds them.
    RecordSealer sealer;
    const std::string target = sealer.seal(t.target);
    const std::string payload = sealer.seal(t.payload);
    // On a clash with an existing key SQLite deletes the old row and inserts a new one. A column
    // not listed here, such as next_run_at, therefore gets its default and not its earlier value.
    return run_with_prefix(
        "INSERT OR REPLACE INTO agent_tasks (id, name, description, task_type, target, payload, cron_expression, "
        "next_run, status, last_run_result) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
        "Görev kaydetme hatası: ", [&](Stmt& s) {
            s.bind_text(1, t.id);
            s.bind_text(2, t.name);
            s.bind_opt_text(3, t.description);
            s.bind_text(4, t.task_type);
            s.bind_text(5, target);
            s.bind_text(6, payload);
            s.bind_opt_text(7, t.cron_expression);
            s.bind_opt_text(8, t.next_run);
            s.bind_text(9, t.status);
            s.bind_opt_text(10, t.last_run_result);
        });
}

Result<std::vector<AgentTask>> list_agent_tasks() {
    AnswerBudget budget;
    // SQLite sorts NULL first in ascending order, so tasks without a next_run lead the list and
    // are the first to use up the budget.
    return read_tasks("ORDER BY next_run ASC", &budget);
}

// Has three outcomes: an error if the store fails, an empty optional if no task has this id, and
// otherwise the type. It reads one column only, so nothing has to be opened.
Result<std::optional<std::string>> agent_task_type(const std::string& id) {
    using R = Result<std::optional<std::string>>;
    auto db = open_local_store();
    if (!db) return std::move(db).take_error();
    Stmt stmt(*db, "SELECT task_type FROM agent_tasks WHERE id = ?1");
    if (!stmt.ok()) return R::fail(stmt.error());
    stmt.bind_text(1, id);
    const int rc = stmt.step();
    // Must be told apart from the failure below: no row is a valid answer, while other codes are
    // errors.
    if (rc == SQLITE_DONE) return std::optional<std::string>();
    if (rc != SQLITE_ROW) return R::fail(stmt.error());
    auto type = stmt.text(0);
    if (!type) return R::fail(type.error());
    return std::optional<std::string>(std::move(type).value());
}

Result<std::vector<AgentTask>> get_due_tasks() {
    // A pending task without a next_run is due at once. The comparison is between texts, so
    // next_run must be local time in the form datetime() produces, "YYYY-MM-DD HH:MM:SS"; then
    // 09:30:00 sorts before 10:00:00 on the same day. No budget is passed, so the list is not cut
    // short.
    return read_tasks("WHERE status = 'pending' AND (next_run IS NULL OR next_run <= datetime('now', 'localtime'))");
}

// Overwrites the result and next_run even when they are empty, which clears the stored values.
// next_run_at keeps its value; finish_agent_task is the call that sets it as well. An unknown id
// changes no row and still counts as success.
Status update_task_status(const std::string& id, const std::string& status,
                          const std::optional<std::string>& last_run_result,
                          const std::optional<std::string>& next_run) {
    return run_with_prefix(
        "UPDATE agent_tasks SET status = ?2, last_run_result = ?3, next_run = ?4 WHERE id = ?1",
        "Görev durum güncelleme hatası: ", [&](Stmt& s) {
            s.bind_text(1, id);
            s.bind_text(2, status);
            s.bind_opt_text(3, last_run_result);
            s.bind_opt_text(4, next_run);
        });
}

// Deleting an id that doesn't exist is a success too, since the number of changed rows isn't
// examined.
Status delete_agent_task(const std::string& id) {
    return run_with_prefix("DELETE FROM agent_tasks WHERE id = ?1", "Görev silme hatası: ",
                           [&](Stmt& s) { s.bind_text(1, id); });
}

Result<std::vector<ScheduledTaskRow>> list_tasks_with_status(const std::string& status, int limit) {
    using R = Result<std::vector<ScheduledTaskRow>>;
    auto db = open_local_store();
    if (!db) return std::move(db).take_error();
    // The first ten columns follow the order read_task_row expects, and next_run_at comes after
    // them as column 10. A NULL next_run_at sorts as 0, so NULL, 500 and 200 come out as NULL,
    // 200, 500; next_run and then id settle ties, which keeps the order stable between calls.
    Stmt stmt(*db, "SELECT id, name, description, task_type, target, payload, cron_expression, next_run, status, "
                   "last_run_result, next_run_at FROM agent_tasks WHERE status = ?1 "
                   "ORDER BY COALESCE(next_run_at, 0), next_run, id LIMIT ?2");
    if (!stmt.ok()) return R::fail(stmt.error());
    stmt.bind_text(1, status);
    // SQLite reads a negative LIMIT as no limit, and 0 gives an empty list.
    stmt.bind_int64(2, limit);
    std::vector<ScheduledTaskRow> out;
    RecordOpener opener;
    int rc;
    while ((rc = stmt.step()) == SQLITE_ROW) {
        auto t = read_task_row(stmt, opener);
        if (!t) return std::move(t).take_error();
        ScheduledTaskRow row{std::move(t).value(), std::nullopt};
        // The type is tested first so that a missing time stays an empty optional. SQLite converts
        // NULL to 0 when it is read as an integer, which would look like a real time.
        if (stmt.column_type(10) != SQLITE_NULL) {
            auto at = stmt.int64(10);
            if (!at) return std::move(at).take_error();
            row.next_run_at = *at;
        }
        out.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) return R::fail(stmt.error());
    return out;
}

// Test and change are one UPDATE, so two callers can't both win. With the same values in hand, the
// first changes one row and gets true; the second finds the status 'running', changes none and
// gets false. False also means that the task was deleted or rescheduled after the caller read it,
// so pass next_run and next_run_at exactly as they were read.
Result<bool> claim_agent_task(const std::string& id, const std::optional<std::string>& next_run,
                              const std::optional<std::int64_t>& next_run_at) {
    int changed = 0;
    // IS treats two NULLs as equal. With = a task without a next_run could not be claimed, because
    // NULL = NULL is not true in SQL.
    auto st = run_with_prefix(
        "UPDATE agent_tasks SET status = 'running', last_run_result = NULL, next_run = NULL, "
        "next_run_at = NULL WHERE id = ?1 AND status = 'pending' AND next_run IS ?2 AND next_run_at IS ?3",
        "Görev durum güncelleme hatası: ",
        [&](Stmt& s) {
            s.bind_text(1, id);
            s.bind_opt_text(2, next_run);
            if (next_run_at) {
                s.bind_int64(3, *next_run_at);
            } else {
                s.bind_null(3);
            }
        },
        &changed);
    // A store failure is an error and not false, so callers can tell "someone else has it" from
    // "unknown".
    if (!st) return std::move(st).take_error();
    return changed == 1;
}

// Matches on the id alone and doesn't check that the task is running, so it should be called only
// by whoever got true from claim_agent_task. With status 'pending' and new times the task can be
// claimed again; claiming cleared both times, so a repeating task needs them supplied here.
Status finish_agent_task(const std::string& id, const std::string& status,
                         const std::optional<std::string>& last_run_result, const std::optional<std::string>& next_run,
                         const std::optional<std::int64_t>& next_run_at) {
    return run_with_prefix(
        "UPDATE agent_tasks SET status = ?2, last_run_result = ?3, next_run = ?4, next_run_at = ?5 WHERE id = ?1",
        "Görev durum güncelleme hatası: ", [&](Stmt& s) {
            s.bind_text(1, id);
            s.bind_text(2, status);
            s.bind_opt_text(3, last_run_result);
            s.bind_opt_text(4, next_run);
            if (next_run_at) {
                s.bind_int64(5, *next_run_at);
            } else {
                // Stores NULL explicitly, which a later claim matches when its caller passes an
                // empty next_run_at.
                s.bind_null(5);
            }
        });
}

}  // namespace zevo::memory
