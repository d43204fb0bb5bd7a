/*
 * Stores chat messages with sealed content, reads them back by session, lists and deletes
 * sessions, and trims long ones. Writes run as callbacks inside write_local_store, while reads
 * open the store themselves and stop at an AnswerBudget, so a long result is cut short instead of
 * failing. compact_session_if_needed builds on get_conversation_history and depends on its
 * oldest-first order to choose the rows to delete.
 */
#include "memory/conversations.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "memory/envelope.hpp"
#include "memory/stores.hpp"
#include "memory/text_limits.hpp"

namespace zevo::memory {

nlohmann::ordered_json to_json(const ConversationEntry& e) {
    return {{"id", e.id},
            {"role", e.role},
            {"content", e.content},
            {"agent_name", e.agent_name},
            {"timestamp", e.timestamp},
            {"session_id", e.session_id}};
}

Result<std::int64_t> save_conversation(const std::string& role, const std::string& content,
                                       const std::string& agent_name, const std::string& session_id) {
    constexpr std::string_view kFail = "Konuşma kayıt hatası: ";
    // Checked before sealing, so the cap applies to the plain text and a refused message never
    // reaches the store.
    if (auto st = check_stored_texts({{"message", content}, {"role", role}, {"agent_name", agent_name},
                                      {"session_id", session_id}});
        !st)
        return std::move(st).take_error();
    // Only the content is sealed. session_id stays in plain form, which is what lets the queries
    // below match and group by it.
    const std::string sealed = mem_encrypt(content);
    std::int64_t id = 0;
    auto written = write_local_store(kFail, [&](Db& db) {
        Stmt stmt(db, "INSERT INTO conversations (role, content, agent_name, session_id) VALUES (?1, ?2, ?3, ?4)");
        if (!stmt.ok()) return Status::fail(std::string(kFail) + stmt.error());
        stmt.bind_text(1, role);
        stmt.bind_text(2, sealed);
        stmt.bind_text(3, agent_name);
        stmt.bind_text(4, session_id);
        if (auto st = stmt.run(); !st) return Status::fail(std::string(kFail) + st.error());
        // SQLite keeps the last row id per connection, so it is read here, on the connection that
        // ran the insert.
        id = db.last_insert_rowid();
        return Status::success();
    });
    if (!written) return std::move(written).take_error();
    return id;
}

Result<std::vector<ConversationEntry>> get_conversation_history(const std::string& session_id, std::int64_t limit) {
    using R = Result<std::vector<ConversationEntry>>;
    auto db = open_local_store();
    if (!db) return std::move(db).take_error();
    // Descending order makes LIMIT keep the newest rows; the reverse at the end restores reading
    // order. With ids 1 to 5 saved in turn and a limit of 3, rows 5, 4, 3 are read and 3, 4, 5
    // returned.
    Stmt stmt(*db,
              "SELECT id, role, content, agent_name, timestamp, session_id FROM conversations "
              "WHERE session_id = ?1 ORDER BY timestamp DESC, id DESC LIMIT ?2");
    if (!stmt.ok()) return R::fail(stmt.error());
    stmt.bind_text(1, session_id);
    stmt.bind_int64(2, limit);
    std::vector<ConversationEntry> out;
    RecordOpener opener;
    AnswerBudget budget;
    int rc;
    // Newest first, one row at a time: the read stops at the first message
    // that no longer fits the answer's budget.
    while ((rc = stmt.step()) == SQLITE_ROW) {
        auto id = stmt.int64(0);
        auto role = stmt.text(1);
        auto content = stmt.text(2);
        auto agent = stmt.text(3);
        auto ts = stmt.text(4);
        auto session = stmt.text(5);
        if (!id || !role || !content || !agent || !ts || !session) continue;  // unreadable row skipped
        ConversationEntry e{*id, std::move(role).value(), opener.open(*content), std::move(agent).value(),
                            std::move(ts).value(), std::move(session).value()};
        // The budget is charged with the opened content, not the sealed form, since that is what
        // the caller receives.
        if (!budget.take({e.role, e.content, e.agent_name, e.timestamp, e.session_id})) {
            // Marks the early stop as a normal end; otherwise rc would still be SQLITE_ROW and the
            // check after the loop would report a failure.
            rc = SQLITE_DONE;
            break;
        }
        out.push_back(std::move(e));
    }
    // A read that breaks off midway fails the whole call, so a partial history is never returned
    // as complete.
    if (rc != SQLITE_DONE) return R::fail(stmt.error());
    std::reverse(out.begin(), out.end());
    return out;
}

Result<std::vector<std::string>> get_all_sessions() {
    using R = Result<std::vector<std::string>>;
    auto db = open_local_store();
    if (!db) return std::move(db).take_error();
    // Grouping gives one row per session, and MAX(timestamp) places it by its latest message.
    Stmt stmt(*db,
              "SELECT DISTINCT session_id, MAX(timestamp) as last_ts FROM conversations "
              "GROUP BY session_id ORDER BY last_ts DESC");
    if (!stmt.ok()) return R::fail(stmt.error());
    std::vector<std::string> out;
    AnswerBudget budget;
    int rc;
    while ((rc = stmt.step()) == SQLITE_ROW) {
        auto s = stmt.text(0);
        // Unlike the history, which skips unreadable rows, one unreadable session id fails the
        // whole list.
        if (!s) return R::fail(s.error());
        if (!budget.take({*s})) {
            rc = SQLITE_DONE;
            break;
        }
        out.push_back(std::move(s).value());
    }
    if (rc != SQLITE_DONE) return R::fail(stmt.error());
    return out;
}

Status delete_conversation_session(const std::string& session_id) {
    return write_local_store("Silme hatası: ", [&](Db& db) {
        // A DELETE that matches no rows is not an error in SQLite, so an unknown session id is not
        // reported as one.
        Stmt stmt(db, "DELETE FROM conversations WHERE session_id = ?1");
        if (!stmt.ok()) return Status::fail("Silme hatası: " + stmt.error());
        stmt.bind_text(1, session_id);
        if (auto st = stmt.run(); !st) return Status::fail("Silme hatası: " + st.error());
        return Status::success();
    });
}

Result<bool> compact_session_if_needed(const std::string& session_id) {
    // Messages beyond this window, or cut off by the answer budget, are neither counted nor
    // deleted by this call.
    auto history = get_conversation_history(session_id, COMPACT_WINDOW);
    if (!history) return std::move(history).take_error();
    const auto& messages = *history;
    if (messages.empty()) return false;
    std::size_t bytes = 0;
    // size() counts bytes of the opened text, so a non-ASCII letter in UTF-8 adds more than one.
    for (const auto& m : messages) bytes += m.content.size();
    // Both limits must be exceeded: 20 huge messages stay untouched. The count test also keeps the
    // unsigned subtraction below from wrapping.
    if (bytes <= COMPACT_MAX_BYTES || messages.size() <= COMPACT_KEEP) return false;
    const std::size_t remove = messages.size() - COMPACT_KEEP;
    // One statement over the chosen ids: a single commit instead of one per
    // message. A failed delete is ignored, as before; a store that cannot be
    // opened is reported.
    nlohmann::json ids = nlohmann::json::array();
    // The history is oldest first, so the front holds the rows to drop: 25 messages totalling
    // 9,000 bytes give remove = 5, and indexes 0 to 4 go.
    for (std::size_t i = 0; i < remove; ++i) ids.push_back(messages[i].id);
    auto written = write_local_store("", [&](Db& db) {
        // json_each turns the one bound JSON array into rows, so the statement needs a single
        // parameter however many ids there are.
        Stmt stmt(db, "DELETE FROM conversations WHERE id IN (SELECT value FROM json_each(?1))");
        if (stmt.ok()) {
            stmt.bind_text(1, ids.dump());
            (void)stmt.run();
        }
        return Status::success();
    });
    // An open failure is recognised by the text its message starts with, which
    // connection_error("") supplies; any other write error is passed over and the call still
    // returns true.
    if (!written && written.error().rfind(connection_error(""), 0) == 0) return std::move(written).take_error();
    log::info("[MEMORY-COMPACT] Oturum '" + session_id + "': " + std::to_string(bytes) + " karakter → " +
              std::to_string(remove) + " eski mesaj silindi, son " + std::to_string(COMPACT_KEEP) + " tutuldu.");
    return true;
}

}  // namespace zevo::memory
