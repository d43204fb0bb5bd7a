/*
 * Keeps the autonomous agents as rows of agents.db, each with a status, a capped log and, where
 * one was made, the id of a workflow that lives elsewhere. Reads lease a connection through
 * open_store, and changes go through write_agents; both see to it that the table exists first. The
 * workflow is made and removed through hooks installed from outside, copied under a mutex and
 * called after it is released. Reads that return many texts stop at an answer budget and keep the
 * newest entries. Functions report failure through Result or Status, mostly with a prefix naming
 * the operation.
 */
#include "automation/agents_store.hpp"

#include <functional>
#include <mutex>

#include "base/data_dir.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "base/time_fmt.hpp"
#include "crypto/sodium_init.hpp"
#include "memory/sqlite_db.hpp"
#include "memory/stores.hpp"
#include "memory/text_limits.hpp"
#include "web/text.hpp"

namespace zevo::automation {
namespace {

using memory::Db;
using memory::Stmt;

// IF NOT EXISTS lets this run ahead of every write. The logs column holds one JSON array of
// strings, written by dump_logs and read by parse_logs.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS autonomous_agents ("
    "agent_id TEXT PRIMARY KEY, name TEXT NOT NULL, agent_type TEXT NOT NULL, goal TEXT NOT NULL, "
    "status TEXT DEFAULT 'pending', workflow_id TEXT, logs TEXT NOT NULL, result TEXT, "
    "created_at TEXT DEFAULT (datetime('now')), updated_at TEXT DEFAULT (datetime('now')))";

// Guards the object that hooks() returns by reference; take it before calling hooks().
std::mutex hooks_mutex;
AgentWorkflowHooks& hooks() {
    static AgentWorkflowHooks h;
    return h;
}
// Returns a copy, so a hook runs without the mutex held: a slow one does not hold up other
// callers, and one that installs new hooks does not deadlock.
AgentWorkflowHooks current_hooks() {
    std::lock_guard lock(hooks_mutex);
    return hooks();
}

// Runs `work` in the next group commit of agents.db, with the table in
// place; `prefix` names the operation's own failure text.
Status write_agents(std::string_view prefix, const std::function<Status(Db&)>& work) {
    return memory::write_store(agents_db_path(), prefix, [&](Db& db) {
        // Only the table step gets the prefix here; `work` has to put it on its own errors.
        if (auto st = db.exec(kCreateTable); !st) return Status::fail(std::string(prefix) + st.error());
        return work(db);
    });
}

// Leases a long-lived connection of agents.db with the table in place (made
// through the writer when missing); `prefix` names the operation's own
// failure text for the table step.
Result<Db> open_store(std::string_view prefix) {
    auto db = memory::open_store_reader(agents_db_path());
    if (!db) return db;
    {
        // Asking the schema first keeps the usual read free of any write. The block ends the
        // statement before the writer is called below.
        Stmt table(*db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'autonomous_agents'");
        if (table.ok() && table.step() == SQLITE_ROW) return db;
    }
    // The work is empty because write_agents creates the table before running it.
    if (auto st = write_agents(prefix, [](Db&) { return Status::success(); }); !st) return Result<Db>::fail(st.error());
    return db;
}

Result<std::vector<std::string>> parse_logs(const std::string& text) {
    // Asks for a sequence of strings, which the get<std::string> below relies on; other content
    // comes back as an error.
    auto v = base::json_strict::read(text, base::json_strict::sequence_of(base::json_strict::Kind::String));
    if (!v) return Result<std::vector<std::string>>::fail(v.error());
    std::vector<std::string> out;
    for (const auto& e : *v) out.push_back(e.get<std::string>());
    return out;
}

std::string dump_logs(const std::vector<std::string>& lines) {
    nlohmann::json arr = lines;
    // The replace handler puts U+FFFD in place of invalid UTF-8; the library's default would throw
    // on such a log line.
    return arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// At most `max` bytes, cut at a character boundary.
std::string cut_utf8(std::string text, std::size_t max) {
    if (text.size() <= max) return text;
    // Steps back while the first byte to be dropped is a continuation byte (10xxxxxx). With "aé"
    // (3 bytes) and max 2, text[2] is a continuation byte, so end becomes 1 and "a" is left rather
    // than half a character.
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

// What the agent adds to a list answer as JSON.
std::size_t answer_bytes(const AutonomousAgent& a) {
    // An absent workflow id or result is counted as an empty text.
    std::size_t bytes = memory::AnswerBudget::cost({a.agent_id, a.name, a.agent_type, a.goal, a.status,
                                                    a.workflow_id.value_or(""), a.created_at, a.updated_at,
                                                    a.result.value_or("")});
    for (const auto& line : a.logs) bytes += memory::json_text_size(line) + 1;
    return bytes;
}

std::string log_line(const std::string& text) {
    // The cut comes after the time stamp is added, so the stamp counts towards the limit and the
    // end of the text is what gets lost.
    return cut_utf8("[" + base::rfc3339_utc() + "] " + text, kMaxLogLineBytes);
}

}  // namespace

// Ignores case and never fails: "Coder" gives Coder, while an unknown or empty text gives Custom.
// The store itself keeps the type text as the caller gave it.
AgentType agent_type_from_str(std::string_view text) {
    const std::string lower = web::to_lower(text);
    if (lower == "planner") return AgentType::Planner;
    if (lower == "researcher") return AgentType::Researcher;
    if (lower == "coder") return AgentType::Coder;
    if (lower == "executor") return AgentType::Executor;
    if (lower == "monitor") return AgentType::Monitor;
    return AgentType::Custom;
}

const char* agent_type_description(AgentType type) {
    switch (type) {
        case AgentType::Planner: return "Görevi alt görevlere böler ve koordine eder";
        case AgentType::Researcher: return "Web araştırması yapar ve bilgi toplar";
        case AgentType::Coder: return "Kod yazar, hata ayıklar ve refactor eder";
        case AgentType::Executor: return "Terminal komutları ve sistem işlemleri yapar";
        case AgentType::Monitor: return "Diğer ajanları izler ve raporlar";
        // Custom shares the final return with a value outside the enumeration. With no default
        // label, the compiler can warn when a new type lacks a case.
        case AgentType::Custom: break;
    }
    return "Kullanıcı tanımlı özel ajan";
}

// The ordered JSON type keeps the keys in the order assigned here. A missing workflow id or result
// is written as null, so the keys are the same for each agent.
nlohmann::ordered_json to_json(const AutonomousAgent& a) {
    nlohmann::ordered_json j;
    j["agent_id"] = a.agent_id;
    j["name"] = a.name;
    j["agent_type"] = a.agent_type;
    j["goal"] = a.goal;
    j["status"] = a.status;
    j["workflow_id"] = a.workflow_id ? nlohmann::ordered_json(*a.workflow_id) : nlohmann::ordered_json(nullptr);
    j["logs"] = a.logs;
    j["created_at"] = a.created_at;
    j["updated_at"] = a.updated_at;
    j["result"] = a.result ? nlohmann::ordered_json(*a.result) : nlohmann::ordered_json(nullptr);
    return j;
}

// Replaces the whole set at once. An operation that already holds its copy finishes with the old
// hooks.
void set_agent_workflow_hooks(AgentWorkflowHooks h) {
    std::lock_guard lock(hooks_mutex);
    hooks() = std::move(h);
}

std::filesystem::path agents_db_path() { return base::zevo_dir() / "agents.db"; }

Result<AutonomousAgent> create_autonomous_agent(const std::string& name, const std::string& agent_type,
                                                const std::string& goal) {
    constexpr std::string_view kFail = "Ajan kayıt hatası: ";
    // Opens the store before calling the hook, so an unusable database is reported before a
    // workflow is made outside. The connection is given back at the end of this statement.
    if (auto db = open_store(kFail); !db) return Result<AutonomousAgent>::fail(db.error());
    AutonomousAgent agent;
    agent.agent_id = crypto::random_uuid_v4();
    const std::string now = base::rfc3339_utc();
    // One copy serves both the create below and the removal after a failed insert, so both go to
    // the same set of hooks.
    const AgentWorkflowHooks h = current_hooks();
    if (h.create) {
        // Type "coder" and an id starting with 1b9d6bcd give the name "ZEVO-coder-1b9d6bcd". A
        // failed hook only leaves workflow_id empty; the agent is still stored.
        auto made = h.create("ZEVO-" + agent_type + "-" + agent.agent_id.substr(0, 8), agent_type);
        if (made) agent.workflow_id = *made;
    }
    // The line is cut before it is encoded; cutting the JSON text instead could leave an array
    // that parse_logs cannot read.
    const std::string stored_log =
        dump_logs({cut_utf8("[" + now + "] Ajan oluşturuldu: " + name + " (" + agent_type + ")", kMaxLogLineBytes)});
    Status st = write_agents(kFail, [&](Db& wdb) {
        Stmt ins(wdb,
                 "INSERT INTO autonomous_agents (agent_id, name, agent_type, goal, status, workflow_id, logs) "
                 "VALUES (?1, ?2, ?3, ?4, 'pending', ?5, ?6)");
        if (!ins.ok()) return Status::fail(std::string(kFail) + ins.error());
        ins.bind_text(1, agent.agent_id);
        ins.bind_text(2, name);
        ins.bind_text(3, agent_type);
        ins.bind_text(4, goal);
        ins.bind_opt_text(5, agent.workflow_id);
        ins.bind_text(6, stored_log);
        if (auto ran = ins.run(); !ran) return Status::fail(std::string(kFail) + ran.error());
        return Status::success();
    });
    if (!st) {
        // The workflow would be left without its agent: take it back.
        if (agent.workflow_id && h.remove) (void)h.remove(*agent.workflow_id);
        return Result<AutonomousAgent>::fail(st.error());
    }
    log::info("[AGENT] Otonom ajan olusturuldu: " + name + " (" + agent_type + ")");
    agent.name = name;
    agent.agent_type = agent_type;
    agent.goal = goal;
    // Has to match the status literal in the INSERT above, as the row is not read back.
    agent.status = "pending";
    agent.logs = {"[" + now + "] Ajan oluşturuldu"};
    agent.created_at = now;
    agent.updated_at = now;
    return agent;
}

Result<std::vector<AutonomousAgent>> list_autonomous_agents() {
    using R = Result<std::vector<AutonomousAgent>>;
    // The empty prefix passes errors of the table step on without an operation name.
    auto db = open_store("");
    if (!db) return R::fail(db.error());
    // The order from the row ids alone, so the sort never holds the texts;
    // then newest first, one row at a time: the read stops at the first
    // agent that no longer fits the answer's budget.
    std::vector<std::int64_t> order;
    {
        // The INSERT leaves created_at to the column default, whose year-first text sorts in time
        // order. It counts whole seconds, so agents made within the same second have no fixed
        // order among themselves.
        Stmt ids(*db, "SELECT rowid FROM autonomous_agents ORDER BY created_at DESC");
        if (!ids.ok()) return R::fail(ids.error());
        int rc;
        while ((rc = ids.step()) == SQLITE_ROW) order.push_back(sqlite3_column_int64(ids.raw(), 0));
        // Any code but SQLITE_ROW ends the loop; only SQLITE_DONE means that the list is complete.
        if (rc != SQLITE_DONE) return R::fail(ids.error());
    }
    Stmt sel(*db,
             "SELECT agent_id, name, agent_type, goal, status, workflow_id, logs, result, created_at, updated_at "
             "FROM autonomous_agents WHERE rowid = ?1");
    if (!sel.ok()) return R::fail(sel.error());
    std::vector<AutonomousAgent> out;
    memory::AnswerBudget budget;
    for (const std::int64_t rowid : order) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        sel.reset();
        sel.bind_int64(1, rowid);
        const int rc = sel.step();
        if (rc == SQLITE_DONE) continue;  // deleted meanwhile
        if (rc != SQLITE_ROW) return R::fail(sel.error());
        AutonomousAgent a;
        auto id = sel.text(0);
        auto name = sel.text(1);
        auto type = sel.text(2);
        auto goal = sel.text(3);
        auto status = sel.text(4);
        auto wf = sel.opt_text(5);
        auto logs = sel.text(6);
        auto result = sel.opt_text(7);
        auto created = sel.text(8);
        auto updated = sel.text(9);
        // Gathers the error of each column that failed, in column order, and returns the first.
        // One unreadable column fails the whole list instead of silently leaving an agent out.
        for (const std::string* e : {id ? nullptr : &id.error(), name ? nullptr : &name.error(),
                                     type ? nullptr : &type.error(), goal ? nullptr : &goal.error(),
                                     status ? nullptr : &status.error(), wf ? nullptr : &wf.error(),
                                     logs ? nullptr : &logs.error(), result ? nullptr : &result.error(),
                                     created ? nullptr : &created.error(), updated ? nullptr : &updated.error()})
            if (e) return R::fail(*e);
        a.agent_id = *id;
        a.name = *name;
        a.agent_type = *type;
        a.goal = *goal;
        a.status = *status;
        a.workflow_id = *wf;
        auto parsed = parse_logs(*logs);
        // A log that does not parse leaves this agent with no lines but keeps it in the list;
        // get_agent_logs reports the same case as an error.
        if (parsed) a.logs = std::move(parsed).value();
        a.result = *result;
        a.created_at = *created;
        a.updated_at = *updated;
        // Stops rather than skips, so the answer is an unbroken run of the newest agents. If even
        // the first does not fit, the list is empty.
        if (!budget.take_bytes(answer_bytes(a))) break;
        out.push_back(std::move(a));
    }
    return out;
}

Result<std::vector<std::string>> get_agent_logs(const std::string& agent_id) {
    using R = Result<std::vector<std::string>>;
    auto db = open_store("");
    if (!db) return R::fail(db.error());
    Stmt sel(*db, "SELECT logs FROM autonomous_agents WHERE agent_id = ?1");
    if (!sel.ok()) return R::fail(sel.error());
    sel.bind_text(1, agent_id);
    const int rc = sel.step();
    // An unknown id is an error here, not an empty log.
    if (rc == SQLITE_DONE) return R::fail("Query returned no rows");
    if (rc != SQLITE_ROW) return R::fail(sel.error());
    auto logs = sel.text(0);
    if (!logs) return R::fail(logs.error());
    auto lines = parse_logs(*logs);
    if (!lines) return lines;
    // The newest lines that fit the answer budget, still oldest first.
    memory::AnswerBudget budget;
    std::size_t first = lines->size();
    while (first > 0 && budget.take_bytes(memory::json_text_size((*lines)[first - 1]) + 1)) --first;
    lines->erase(lines->begin(), lines->begin() + static_cast<std::ptrdiff_t>(first));
    return lines;
}

Status update_agent_status(const std::string& agent_id, const std::string& status,
                           const std::optional<std::string>& log_entry) {
    constexpr std::string_view kFail = "Durum güncelleme hatası: ";
    // Turns down an unfit status before anything is written; this error carries no operation
    // prefix.
    if (auto st = memory::check_stored_texts({{"status", status}}); !st) return st;
    // Stamped before the write is queued, so the line tells when the update was asked for. Without
    // a log entry no line is added, but status and updated_at still change.
    const std::optional<std::string> line = log_entry ? std::optional(log_line(*log_entry)) : std::nullopt;
    const std::string now = base::rfc3339_utc();
    // Reading the log and writing it back are one write transaction, so two
    // updates at once both keep their line.
    return write_agents(kFail, [&](Db& db) {
        std::vector<std::string> lines;
        {
            Stmt sel(db, "SELECT logs FROM autonomous_agents WHERE agent_id = ?1");
            if (sel.ok()) {
                sel.bind_text(1, agent_id);
                if (sel.step() == SQLITE_ROW)
                    if (auto text = sel.text(0))
                        if (auto parsed = parse_logs(*text)) lines = std::move(parsed).value();
            }
        }
        if (line) lines.push_back(*line);
        // Drops the oldest lines beyond the cap. The size test also keeps end() - kMaxLogLines
        // from pointing before the start of a shorter log.
        if (lines.size() > kMaxLogLines) lines.erase(lines.begin(), lines.end() - kMaxLogLines);
        Stmt upd(db, "UPDATE autonomous_agents SET status = ?1, logs = ?2, updated_at = ?3 WHERE agent_id = ?4");
        if (!upd.ok()) return Status::fail(std::string(kFail) + upd.error());
        upd.bind_text(1, status);
        upd.bind_text(2, dump_logs(lines));
        upd.bind_text(3, now);
        upd.bind_text(4, agent_id);
        if (auto st = upd.run(); !st) return Status::fail(std::string(kFail) + st.error());
        // An UPDATE that matches no row is no error to SQLite, so the change count is what reveals
        // an unknown id.
        if (db.changes() == 0) return Status::fail(std::string(kFail) + std::string(kNoSuchAgent));
        return Status::success();
    });
}

Status delete_autonomous_agent(const std::string& agent_id) {
    constexpr std::string_view kFail = "Ajan silme hatası: ";
    auto db = open_store(kFail);
    if (!db) return Status::fail(db.error());
    {
        // The workflow id is stored only in the agent's row, so it has to be read before the row
        // is deleted.
        Stmt sel(*db, "SELECT workflow_id FROM autonomous_agents WHERE agent_id = ?1");
        if (sel.ok()) {
            sel.bind_text(1, agent_id);
            if (sel.step() == SQLITE_ROW)
                if (auto wf = sel.opt_text(0); wf && *wf) {
                    const AgentWorkflowHooks h = current_hooks();
                    // The result is ignored, so a workflow that cannot be removed does not keep
                    // the agent from being deleted.
                    if (h.remove) (void)h.remove(**wf);
                }
        }
    }
    // The change count is not checked, so deleting an id that does not exist succeeds, unlike
    // updating one.
    return write_agents(kFail, [&](Db& wdb) {
        Stmt del(wdb, "DELETE FROM autonomous_agents WHERE agent_id = ?1");
        if (!del.ok()) return Status::fail(std::string(kFail) + del.error());
        del.bind_text(1, agent_id);
        if (auto st = del.run(); !st) return Status::fail(std::string(kFail) + st.error());
        return Status::success();
    });
}

}  // namespace zevo::automation
