/*
 * Keeps skills in the shared_skills table, with payloads sealed on write and opened again on read.
 * Local and remote stores meet in store_skill, which adds a guard against replacement and a trim
 * of swarm rows when the skill is remote. The list, search and recent reads build their own SQL on
 * one column list and hand the statement to read_skills. JSON input passes a strict schema before
 * it becomes a SharedSkill, and seeding turns Markdown files into ordinary local stores. The list
 * of local source names is process-wide state behind a mutex.
 */
#include "memory/skills.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <mutex>

#include "base/files.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "memory/envelope.hpp"
#include "memory/stores.hpp"
#include "memory/text_limits.hpp"
#include "memory/text.hpp"

namespace zevo::memory {

namespace fs = std::filesystem;

namespace {

// read_skills fetches these columns by position, so a change of order here must be made there too.
// A NULL executor reads as "knowledge". The text ends in a space after the table name, so callers
// can append INDEXED BY, WHERE or ORDER BY directly.
constexpr const char* kSelectColumns =
    "SELECT skill_id, skill_type, name, description, payload_json, version, source_agent, created_at, "
    "COALESCE(executor, 'knowledge') FROM shared_skills ";

// Guards g_local_sources, which add_local_skill_source may grow while a remote store is searching
// it.
std::mutex g_source_mutex;
// Starts with the source name that seed_skills_from_agents_dir writes, so a remote skill claiming
// that name is covered before anything is registered.
std::vector<std::string> g_local_sources{"agents_dir"};

// Exact, case-sensitive match against the registered names.
bool is_local_source(const std::string& source) {
    std::lock_guard lock(g_source_mutex);
    for (const auto& s : g_local_sources)
        if (s == source) return true;
    return false;
}

// Steps a prepared and bound statement to its end. One unreadable column or a version out of range
// fails the whole read, while running out of answer budget only shortens the list.
Result<std::vector<SharedSkill>> read_skills(Stmt& stmt) {
    using R = Result<std::vector<SharedSkill>>;
    std::vector<SharedSkill> out;
    RecordOpener opener;
    AnswerBudget budget;
    int rc;
    while ((rc = stmt.step()) == SQLITE_ROW) {
        SharedSkill s;
        // Pairs each text column with its field. Index 5 is left out because version is an integer
        // and is read separately below.
        for (auto [col, field] : {std::pair{0, &s.skill_id}, {1, &s.skill_type}, {2, &s.name}, {3, &s.description},
                                  {4, &s.payload_json}, {6, &s.source_agent}, {7, &s.created_at}, {8, &s.executor}}) {
            auto t = stmt.text(col);
            if (!t) return R::fail(t.error());
            *field = std::move(t).value();
        }
        auto version = stmt.int64(5);
        if (!version) return R::fail(version.error());
        // SQLite integers are 64-bit and signed, so the range is checked before narrowing:
        // 4294967295 passes, while 4294967296 would wrap to 0 in the cast.
        if (*version < 0 || *version > 0xFFFFFFFFLL)
            return R::fail("Integral value out of range at index 5: " + std::to_string(*version));
        s.version = static_cast<std::uint32_t>(*version);
        // Opened before the budget is charged, so the budget is given the text the caller will
        // receive and not its sealed form.
        s.payload_json = opener.open(s.payload_json);
        // The first skill that does not fit ends the read, even if a smaller one follows. Setting
        // rc to SQLITE_DONE makes the check after the loop take this as a normal end.
        if (!budget.take({s.skill_id, s.skill_type, s.name, s.description, s.payload_json, s.source_agent,
                          s.created_at, s.executor})) {
            rc = SQLITE_DONE;
            break;
        }
        out.push_back(std::move(s));
    }
    // Any other code means that stepping failed, and the rows gathered so far are dropped with the
    // error.
    if (rc != SQLITE_DONE) return R::fail(stmt.error());
    return out;
}

// Reads a Markdown file as UTF-8 text; nullopt when unreadable or not UTF-8.
std::optional<std::string> read_utf8(const fs::path& path) {
    std::error_code ec;
    // With the error_code overload a missing path gives false and does not throw. A directory
    // whose name ends in .md is turned away here as well.
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    auto content = base::read_file(path);
    if (!content) return std::nullopt;
    if (!is_valid_utf8(*content)) return std::nullopt;
    return std::move(content).value();
}

// Makes a readable name from a file stem: "code-review_rules" becomes "code review rules".
std::string replace_separators(std::string s) {
    for (char& c : s)
        if (c == '-' || c == '_') c = ' ';
    return s;
}

}  // namespace

// ordered_json keeps the keys in this order. payload_json goes out as a string holding JSON, not
// as a nested object.
nlohmann::ordered_json to_json(const SharedSkill& s) {
    return {{"skill_id", s.skill_id},         {"skill_type", s.skill_type}, {"name", s.name},
            {"description", s.description},   {"payload_json", s.payload_json}, {"version", s.version},
            {"source_agent", s.source_agent}, {"created_at", s.created_at}, {"executor", s.executor}};
}

std::string default_executor() { return "knowledge"; }

namespace {
// Built once, on the first call, and shared by both readers. The array form is read in this order,
// so moving an entry changes what such input means.
const base::json_strict::Schema& skill_schema() {
    using base::json_strict::Kind;
    using base::json_strict::Presence;
    static const base::json_strict::Schema schema{
        "struct SharedSkill",
        {{"skill_id", Kind::String},
         {"skill_type", Kind::String},
         {"name", Kind::String},
         {"description", Kind::String},
         {"payload_json", Kind::String},
         {"version", Kind::U32},
         {"source_agent", Kind::String},
         {"created_at", Kind::String},
         {"executor", Kind::String, Presence::Defaulted}}};
    return schema;
}

// Expects a record that has passed skill_schema: at() throws on a missing key and get() on a wrong
// type. Only executor may be absent, so only it is tested.
SharedSkill skill_from_record(const nlohmann::ordered_json& r) {
    SharedSkill s;
    s.skill_id = r.at("skill_id").get<std::string>();
    s.skill_type = r.at("skill_type").get<std::string>();
    s.name = r.at("name").get<std::string>();
    s.description = r.at("description").get<std::string>();
    s.payload_json = r.at("payload_json").get<std::string>();
    s.version = r.at("version").get<std::uint32_t>();
    s.source_agent = r.at("source_agent").get<std::string>();
    s.created_at = r.at("created_at").get<std::string>();
    s.executor = r.contains("executor") ? r.at("executor").get<std::string>() : default_executor();
    return s;
}
}  // namespace

Result<SharedSkill> shared_skill_from_json(std::string_view text) {
    auto record = base::json_strict::read_record(text, skill_schema());
    if (!record) return std::move(record).take_error();
    return skill_from_record(*record);
}

// Same schema as the text form, but a parsed nlohmann object holds one value per key, so a
// repeated key can only be noticed in the text form.
Result<SharedSkill> shared_skill_from_value(const nlohmann::json& value) {
    auto record = base::json_strict::read_record_value(value, skill_schema());
    if (!record) return std::move(record).take_error();
    return skill_from_record(*record);
}

void add_local_skill_source(const std::string& source_agent) {
    std::lock_guard lock(g_source_mutex);
    g_local_sources.push_back(source_agent);
}

namespace {

// Used for both the totals and the choice of the row to remove, so the two agree on which rows
// count. The prefix "swarm:" is six characters and substr counts from 1.
constexpr const char* kSwarmRows = "FROM shared_skills WHERE substr(source_agent, 1, 6) = 'swarm:' ";

// Removes skills of other nodes until they are within their row and byte
// bounds: new before established, then the oldest, never the one just
// stored (`kept`); runs in the write that stored it.
Status keep_swarm_skills_bounded(Db& db, const std::string& kept) {
    // TOTAL gives 0.0 for an empty set and passes over NULL sizes, where SUM could give NULL. Its
    // result is a floating-point number, hence the read as a double.
    Stmt totals(db, std::string("SELECT COUNT(*), TOTAL(stored_bytes) ") + kSwarmRows);
    if (!totals.ok()) return Status::fail(totals.error());
    if (totals.step() != SQLITE_ROW) return Status::fail(totals.error());
    std::int64_t rows = totals.int64(0).value_or(0);
    double bytes = sqlite3_column_double(totals.raw(), 1);
    // SQLite sorts NULL first, then 0, then 1, so unmarked and new rows go before established
    // ones. Equal created_at values fall back to rowid.
    Stmt oldest(db, std::string("SELECT rowid, COALESCE(stored_bytes, 0) ") + kSwarmRows +
                        "AND skill_id IS NOT ?1 ORDER BY established, created_at, rowid LIMIT 1");
    Stmt remove(db, "DELETE FROM shared_skills WHERE rowid = ?1");
    if (!oldest.ok() || !remove.ok()) return Status::fail(oldest.ok() ? remove.error() : oldest.error());
    // Either bound alone keeps the loop going. With 2001 rows and few bytes, one row is removed;
    // with few rows but too many bytes, rows go until the sum is back at the limit.
    while (rows > static_cast<std::int64_t>(kMaxSwarmSkills) || bytes > static_cast<double>(kMaxSwarmSkillBytes)) {
        oldest.reset();
        oldest.bind_text(1, kept);
        // Nothing is left but the skill just stored, which stays, and the trim ends as a success.
        if (oldest.step() != SQLITE_ROW) break;
        const std::int64_t rowid = oldest.int64(0).value_or(0);
        const std::int64_t size = oldest.int64(1).value_or(0);
        remove.reset();
        remove.bind_int64(1, rowid);
        if (auto st = remove.run(); !st) return st;
        // The totals are carried forward instead of counted again. A row with a NULL size takes
        // off 0, in line with TOTAL having added nothing for it.
        --rows;
        bytes -= static_cast<double>(size);
    }
    return Status::success();
}

// The common path of local and remote stores. skill.created_at is not written: REPLACE makes a new
// row, and a column missing from the insert list does not keep its old value.
Status store_skill(const SharedSkill& skill, bool remote, bool established) {
    // Checked on the plain payload, before sealing, and before the database is touched.
    if (auto st = check_stored_texts({{"payload_json", skill.payload_json},
                                      {"description", skill.description},
                                      {"name", skill.name},
                                      {"skill_id", skill.skill_id},
                                      {"skill_type", skill.skill_type},
                                      {"source_agent", skill.source_agent},
                                      {"executor", skill.executor}});
        !st)
        return st;
    const std::string sealed = mem_encrypt(skill.payload_json);
    const bool claims_local = remote && is_local_source(skill.source_agent);
    std::size_t stored_bytes = sealed.size();
    // Counts bytes, not characters, and takes the sealed payload: 200 sealed bytes and 60 bytes in
    // the other texts give 260. The trim adds up this column, so a new text column belongs in this
    // sum as well.
    for (const std::string* t : {&skill.skill_id, &skill.skill_type, &skill.name, &skill.description,
                                 &skill.source_agent, &skill.executor})
        stored_bytes += t->size();
    auto written = write_shared_store("Beceri yazma hatası: ", [&](Db& db) {
        // The guard runs inside the statement, so a local store between a check
        // and the write cannot be replaced.
        Stmt stmt(db, std::string("INSERT OR REPLACE INTO shared_skills "
                                  "(skill_id, skill_type, name, description, payload_json, version, source_agent, "
                                  "executor, stored_bytes, established) SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?10, ?11") +
                          (remote ? " WHERE NOT EXISTS (SELECT 1 FROM shared_skills WHERE skill_id = ?1 AND "
                                    "(?9 = 1 OR source_agent IS NOT ?7))"
                                  : ""));
        if (!stmt.ok()) return Status::fail("Beceri yazma hatası: " + stmt.error());
        stmt.bind_text(1, skill.skill_id);
        stmt.bind_text(2, skill.skill_type);
        stmt.bind_text(3, skill.name);
        stmt.bind_text(4, skill.description);
        stmt.bind_text(5, sealed);
        stmt.bind_int64(6, skill.version);
        stmt.bind_text(7, skill.source_agent);
        stmt.bind_text(8, skill.executor);
        // ?9 appears only in the remote guard. At 1, any stored row of the id blocks the write. At
        // 0, only a row from another source does: "swarm:a" may replace its own skill but not one
        // from "swarm:b". IS NOT also treats a NULL source as different.
        if (remote) stmt.bind_int64(9, claims_local ? 1 : 0);
        stmt.bind_int64(10, static_cast<std::int64_t>(stored_bytes));
        stmt.bind_int64(11, established ? 1 : 0);
        if (auto st = stmt.run(); !st) return Status::fail("Beceri yazma hatası: " + st.error());
        // A blocked insert is no SQL error, it just writes no row, so the change count is what
        // reveals the refusal. It must be read before the trim below, whose deletes would alter
        // it.
        if (remote && db.changes() == 0) return Status::fail("Beceri yazma hatası: yerel beceri korunuyor");
        if (remote)
            if (auto st = keep_swarm_skills_bounded(db, skill.skill_id); !st) return Status::fail("Beceri yazma hatası: " + st.error());
        return Status::success();
    });
    if (!written) return written;
    log::info("[SHARED MEMORY] Beceri kaydedildi: " + skill.name + " (" + skill.skill_type + ") [executor: " +
              skill.executor + "]");
    return Status::success();
}

}  // namespace

// The established flag has no bearing on a source without the "swarm:" prefix:
// shared_memory_recent_skills takes such rows either way, and the trim passes over them.
Status shared_memory_store_skill(const SharedSkill& skill) { return store_skill(skill, false, false); }
Status shared_memory_store_remote_skill(const SharedSkill& skill, bool established) {
    return store_skill(skill, true, established);
}

// An empty query becomes "%%", which matches every non-NULL name or description and so gives the
// newest 20.
Result<std::vector<SharedSkill>> shared_memory_search(const std::string& query) {
    auto db = open_shared_store();
    if (!db) return std::move(db).take_error();
    Stmt stmt(*db, std::string(kSelectColumns) +
                       "WHERE LOWER(name) LIKE ?1 OR LOWER(description) LIKE ?1 ORDER BY created_at DESC LIMIT 20");
    if (!stmt.ok()) return Result<std::vector<SharedSkill>>::fail(stmt.error());
    stmt.bind_text(1, "%" + unicode_lower(query) + "%");
    return read_skills(stmt);
}

// ?1 exists only in the filtered statement and is bound only then. There is no LIMIT, so the
// answer budget in read_skills is what ends a long list.
Result<std::vector<SharedSkill>> shared_memory_list_skills(const std::optional<std::string>& skill_type) {
    auto db = open_shared_store();
    if (!db) return std::move(db).take_error();
    Stmt stmt(*db, std::string(kSelectColumns) + (skill_type ? "WHERE skill_type = ?1 ORDER BY created_at DESC"
                                                             : "ORDER BY created_at DESC"));
    if (!stmt.ok()) return Result<std::vector<SharedSkill>>::fail(stmt.error());
    if (skill_type) stmt.bind_text(1, *skill_type);
    return read_skills(stmt);
}

// Reads in two steps, trusted skills first and new swarm skills only for the places left. With a
// limit of 10 and 7 trusted skills, the second read asks for 3.
Result<std::vector<SharedSkill>> shared_memory_recent_skills(std::size_t limit, SkillReadCost* cost) {
    using R = Result<std::vector<SharedSkill>>;
    auto db = open_shared_store();
    if (!db) return std::move(db).take_error();
    // Cleared once here because both reads add to it.
    if (cost) *cost = {};
    // Each read walks its partial index of created_at newest first.
    auto read = [&](const std::string& sql, std::size_t n) -> R {
        // The appended text begins with INDEXED BY, which makes the prepare fail when SQLite
        // cannot use the named index, instead of falling back to a full scan. The WHERE terms must
        // therefore keep matching the index definitions.
        Stmt stmt(*db, std::string(kSelectColumns) + sql);
        if (!stmt.ok()) return R::fail(stmt.error());
        // Without the clamp a huge size_t would turn negative in the cast, and SQLite takes a
        // negative LIMIT as no limit.
        stmt.bind_int64(1, static_cast<std::int64_t>(std::min<std::size_t>(n, INT64_MAX)));
        auto rows = read_skills(stmt);
        // The counters are complete only after read_skills has stepped the statement. They are
        // added even when the read failed.
        if (cost) {
            cost->rows_stepped += static_cast<std::uint64_t>(sqlite3_stmt_status(stmt.raw(), SQLITE_STMTSTATUS_FULLSCAN_STEP, 0));
            cost->sorts += static_cast<std::uint64_t>(sqlite3_stmt_status(stmt.raw(), SQLITE_STMTSTATUS_SORT, 0));
        }
        return rows;
    };
    auto trusted = read("INDEXED BY idx_skills_trusted WHERE substr(source_agent, 1, 6) <> 'swarm:' OR established = 1 "
                        "ORDER BY created_at DESC LIMIT ?1",
                        limit);
    // An error goes straight back. The size test also covers a limit of 0 and keeps the
    // subtraction below from wrapping.
    if (!trusted || trusted->size() >= limit) return trusted;
    // Fewer trusted skills than asked for: the walk below passes over fewer
    // than `limit` of them before it has the rest.
    auto fresh = read("INDEXED BY idx_skills_created WHERE substr(source_agent, 1, 6) = 'swarm:' AND "
                      "COALESCE(established, 0) = 0 ORDER BY created_at DESC LIMIT ?1",
                      limit - trusted->size());
    if (!fresh) return fresh;
    std::vector<SharedSkill> out = std::move(trusted).value();
    // New skills follow the trusted ones even when they are more recent, so the joined list is
    // newest first only within each part.
    for (auto& s : *fresh) out.push_back(std::move(s));
    return out;
}

namespace {
// The first `max_chars` characters of well-formed text; cut text that is not
// well-formed stops at its first bad byte.
std::string first_characters(const std::string& text, std::size_t max_chars) {
    // A byte offset that moves by whole characters: "çay" cut to 2 characters stops at byte 3 and
    // gives "ça".
    std::size_t at = 0;
    for (std::size_t n = 0; n < max_chars && at < text.size(); ++n) {
        const std::size_t len = base::utf8_sequence_length(text, at);
        if (len == 0) break;
        at += len;
    }
    return text.substr(0, at);
}
}  // namespace

// Fills a fresh object field by field, so payload_json stays empty. A field added to SharedSkill
// must be copied here to reach a prompt.
SharedSkill skill_for_prompt(const SharedSkill& skill) {
    SharedSkill s;
    s.skill_id = skill.skill_id;
    s.name = first_characters(skill.name, kSkillPromptNameChars);
    s.skill_type = first_characters(skill.skill_type, kSkillPromptTypeChars);
    s.description = first_characters(skill.description, kSkillPromptDescriptionChars);
    s.version = skill.version;
    s.source_agent = skill.source_agent;
    s.created_at = skill.created_at;
    s.executor = skill.executor;
    return s;
}

// Removes the row whatever its source, local or swarm. The change count is not looked at, so an
// unknown id succeeds.
Status shared_memory_delete_skill(const std::string& skill_id) {
    return write_shared_store("Silme hatası: ", [&](Db& db) {
        Stmt stmt(db, "DELETE FROM shared_skills WHERE skill_id = ?1");
        if (!stmt.ok()) return Status::fail("Silme hatası: " + stmt.error());
        stmt.bind_text(1, skill_id);
        if (auto st = stmt.run(); !st) return Status::fail("Silme hatası: " + st.error());
        return Status::success();
    });
}

// "---\nexecutor: x\ndescription: y\n---\nText" gives executor "x", description "y" and body
// "Text". Without an opening or closing "---" the whole text is the body, untrimmed, and the other
// fields keep their defaults.
FrontMatter parse_front_matter(const std::string& text) {
    FrontMatter fm;
    fm.body = text;
    if (!text.starts_with("---")) return fm;
    const auto close = text.find("---", 3);
    if (close == std::string::npos) return fm;
    const std::string header = text.substr(3, close - 3);
    fm.body = std::string(trim_unicode_whitespace(std::string_view(text).substr(close + 3)));
    std::size_t pos = 0;
    while (pos < header.size()) {
        std::size_t end = header.find('\n', pos);
        if (end == std::string::npos) end = header.size();
        std::string_view line(header.data() + pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim_unicode_whitespace(line);
        // 9 and 12 are the lengths of the two prefixes, colon included. Other header lines are
        // ignored, and when a key is repeated the last one counts.
        if (line.starts_with("executor:")) fm.executor = std::string(trim_unicode_whitespace(line.substr(9)));
        else if (line.starts_with("description:"))
            fm.description = std::string(trim_unicode_whitespace(line.substr(12)));
        // Steps over the newline. After a last line without one, pos passes header.size() and the
        // loop ends.
        pos = end + 1;
    }
    return fm;
}

// The path is relative, so the working folder at the time of the call decides what is imported.
void seed_skills_from_agents_dir() {
    const fs::path agents = fs::path(".agents");
    for (const auto& [folder, kind] : {std::pair{"rules", "knowledge"}, {"workflows", "workflow"}}) {
        std::error_code ec;
        fs::directory_iterator it(agents / folder, ec), end;
        // A missing or unreadable folder is skipped, and the other one is still read.
        if (ec) continue;
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            const fs::path path = it->path();
            if (path.extension() != ".md") continue;
            std::string stem = path.stem().string();
            if (stem.empty() || !is_valid_utf8(stem)) stem = "unknown";
            auto text = read_utf8(path);
            if (!text) continue;
            FrontMatter fm = parse_front_matter(*text);
            SharedSkill skill;
            // The id comes from the file name, so seeding again replaces the stored skill instead
            // of adding a second one.
            skill.skill_id = stem;
            skill.skill_type = kind;
            skill.name = replace_separators(stem);
            skill.description = fm.description;
            // dump() throws on text that is not UTF-8, which the check in read_utf8 has already
            // ruled out for the body.
            skill.payload_json = nlohmann::json{{"content", fm.body}}.dump();
            skill.version = 1;
            skill.source_agent = "agents_dir";
            skill.executor = fm.executor;
            // A failed store is logged and the loop moves on, so one bad file does not hold back
            // the rest.
            if (auto st = shared_memory_store_skill(skill); !st)
                log::warn("[SKILL SEED] \"" + path.string() + "\" seed hatası: " + st.error());
        }
    }
}

}  // namespace zevo::memory
