/*
 * Keeps one persona record in a JSON file and a mutex-guarded copy of it in memory. Readers take
 * the cached copy and load the file only when the cache is empty. The two edit functions start
 * from a fresh read of the file, save the changed record, and put it in the cache only once the
 * save has succeeded. A missing or rejected file is replaced by a default record, so loading has
 * no error result. Greeting and name injection draw on the same record, and a rename also goes to
 * an optional callback guarded by its own mutex.
 */
#include "core/agent_identity.hpp"

#include <mutex>
#include <set>
#include <vector>

#include "base/data_dir.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/time_fmt.hpp"

namespace zevo::core {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kDefaultPersonality = "Siber kovanın veliahdı. Sadık, zeki ve özgün.";
constexpr std::size_t kMaxNameChars = 30;

// Guards g_cache and is held only while a copy is stored, taken or cleared, not during file
// access.
std::mutex g_cache_mutex;
std::optional<AgentIdentity> g_cache;  // AGENT_IDENTITY

std::mutex g_writer_mutex;
NoteWriter g_note_writer;

// Strips ASCII whitespace at both ends. For " Ada " b is 1 and e is 3, so substr(1, 3) gives
// "Ada"; a blank input gives an empty string.
std::string trim(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

// Counts code points by skipping continuation bytes (10xxxxxx): "Şah" is four bytes but counts as
// 3.
std::size_t utf8_chars(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // An empty search text would match at every position.
    if (from.empty()) return;
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Continues behind the inserted text, so a replacement that itself contains the search
        // text is not expanded again without end.
        pos += to.size();
    }
}

void store_cache(const AgentIdentity& identity) {
    std::lock_guard lock(g_cache_mutex);
    g_cache = identity;
}

std::optional<AgentIdentity> cached() {
    std::lock_guard lock(g_cache_mutex);
    return g_cache;
}

std::string now_text() { return base::rfc3339_utc(base::now(), base::FractionDigits::Auto); }

// Keeps a bad file beside the new one instead of losing it.
void keep_backup(const fs::path& file) {
    std::error_code ec;
    // Tests the link itself and not its target, so a dangling symlink is moved aside too; a
    // missing file needs no backup.
    if (!fs::exists(fs::symlink_status(file, ec))) return;
    fs::path backup = file;
    backup += ".bak-" + std::to_string(base::unix_seconds());
    fs::rename(file, backup, ec);
    if (ec)
        log::warn("[IDENTITY] kimlik dosyası yedeklenemedi: " + ec.message());
    else
        log::warn("[IDENTITY] geçersiz kimlik dosyası yedeklendi: " + backup.string());
}

}  // namespace

// Leaves avatar_emoji empty; parse_identity accepts that because it asks only for a string, not
// for content.
AgentIdentity default_identity() {
    AgentIdentity id;
    id.name = std::string(DEFAULT_AGENT_NAME);
    id.personality = std::string(kDefaultPersonality);
    id.language = "tr";
    id.created_at = now_text();
    id.updated_at = now_text();
    return id;
}

nlohmann::ordered_json to_json(const AgentIdentity& identity) {
    // The ordered type keeps insertion order, so the saved file lists its keys in this sequence.
    nlohmann::ordered_json j;
    j["name"] = identity.name;
    j["personality"] = identity.personality;
    j["language"] = identity.language;
    j["avatar_emoji"] = identity.avatar_emoji;
    j["created_at"] = identity.created_at;
    j["updated_at"] = identity.updated_at;
    return j;
}

std::string identity_file_text(const AgentIdentity& identity) { return to_json(identity).dump(2); }

Result<AgentIdentity> parse_identity(std::string_view text) {
    std::vector<std::set<std::string>> keys;
    std::optional<std::string> repeated;
    // The parsed document holds just one value for a repeated key, so repeats have to be caught
    // during the parse. Each open object has its own key set on a stack: {"a":{"x":1},"b":{"x":2}}
    // passes, while {"a":1,"a":2} records "a".
    auto cb = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) {
            keys.emplace_back();
        } else if (event == json::parse_event_t::object_end) {
            if (!keys.empty()) keys.pop_back();
        } else if (event == json::parse_event_t::key && !keys.empty()) {
            auto key = parsed.get<std::string>();
            if (!keys.back().insert(key).second && !repeated) repeated = key;
        }
        // True keeps the value; the callback only observes and filters nothing out.
        return true;
    };
    json doc;
    try {
        doc = json::parse(text.begin(), text.end(), cb);
    } catch (const json::exception& e) {
        return Result<AgentIdentity>::fail(e.what());
    }
    // Checked after the parse, so malformed JSON reports the parser's message first. A repeat
    // inside a nested object rejects the file as well, even under a key that is otherwise ignored.
    if (repeated) return Result<AgentIdentity>::fail("duplicate field `" + *repeated + "`");
    if (!doc.is_object()) return Result<AgentIdentity>::fail("expected an object");
    AgentIdentity id;
    struct Field {
        const char* key;
        std::string* out;
    } fields[] = {{"name", &id.name},           {"personality", &id.personality},
                  {"language", &id.language},   {"avatar_emoji", &id.avatar_emoji},
                  {"created_at", &id.created_at}, {"updated_at", &id.updated_at}};
    // Stops at the first field that is absent or not a string, so the error names one field in
    // table order.
    for (auto& f : fields) {
        auto it = doc.find(f.key);
        if (it == doc.end()) return Result<AgentIdentity>::fail(std::string("missing field `") + f.key + "`");
        if (!it->is_string()) return Result<AgentIdentity>::fail(std::string("invalid type for `") + f.key + "`");
        *f.out = it->get<std::string>();
    }
    return id;
}

fs::path identity_path() { return base::zevo_dir() / "identity.json"; }

Status save_identity(const AgentIdentity& identity) {
    const fs::path file = identity_path();
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec || !fs::is_directory(file.parent_path()))
        return Status::fail("Dizin oluşturulamadı: " + (ec ? ec.message() : std::string("not a directory")));
    std::string text;
    // Dumping throws when a string is not valid UTF-8. That becomes a failed status before the
    // existing file is touched.
    try {
        text = identity_file_text(identity);
    } catch (const json::exception& e) {
        return Status::fail(std::string("JSON serialize hatası: ") + e.what());
    }
    if (auto st = base::write_file_atomic(file, text); !st)
        return Status::fail("Kimlik dosyası yazılamadı: " + st.error());
    log::info("[IDENTITY] 💾 Kimlik kaydedildi: " + identity.name);
    return Status::success();
}

AgentIdentity load_identity() {
    const fs::path file = identity_path();
    auto content = base::read_file(file);
    if (content) {
        auto parsed = parse_identity(content.value());
        if (parsed) {
            store_cache(parsed.value());
            log::info("[IDENTITY] ✅ Ajan kimliği yüklendi: " + parsed.value().name);
            return parsed.value();
        }
        log::warn("[IDENTITY] kimlik dosyası geçersiz: " + parsed.error());
    }
    // Must run before the save below, which would otherwise overwrite the rejected file.
    keep_backup(file);
    AgentIdentity id = default_identity();
    (void)save_identity(id);
    // Cached even if the save failed, so the process goes on with the defaults and does not return
    // to the disk on each read.
    store_cache(id);
    log::info("[IDENTITY] 🆕 Varsayılan kimlik oluşturuldu: " + std::string(DEFAULT_AGENT_NAME));
    return id;
}

AgentIdentity get_agent_identity() {
    if (auto c = cached()) return *c;
    return load_identity();
}

std::string get_agent_name() { return get_agent_identity().name; }

Result<AgentIdentity> set_agent_name(std::string_view new_name) {
    const std::string trimmed = trim(new_name);
    if (trimmed.empty()) return Result<AgentIdentity>::fail("Ajan adı boş olamaz.");
    if (utf8_chars(new_name) > kMaxNameChars)
        return Result<AgentIdentity>::fail("Ajan adı en fazla 30 karakter olabilir.");
    // Reads the file rather than the cache, so changes made to it since the last load are not
    // overwritten with older values.
    AgentIdentity record = load_identity();
    const std::string old_name = record.name;
    record.name = trimmed;
    record.updated_at = now_text();
    if (auto st = save_identity(record); !st) return Result<AgentIdentity>::fail(st.error());
    store_cache(record);
    NoteWriter writer;
    {
        // Copies the callback and releases the lock before calling it; a writer that installs
        // another writer would otherwise deadlock.
        std::lock_guard lock(g_writer_mutex);
        writer = g_note_writer;
    }
    // The rename is already saved here, so a failed note does not undo it or change the result.
    if (writer) (void)writer("agent_name_history", old_name + " \u2192 " + trimmed, "preference");
    log::info("[IDENTITY] ✏️ Ajan adı değiştirildi: " + old_name + " → " + trimmed);
    return record;
}

Result<AgentIdentity> update_agent_identity(const std::optional<std::string>& name,
                                            const std::optional<std::string>& personality,
                                            const std::optional<std::string>& language,
                                            const std::optional<std::string>& avatar_emoji) {
    AgentIdentity record = load_identity();
    if (name) {
        auto t = trim(*name);
        // A blank name is ignored rather than refused as in set_agent_name, and the other fields
        // are still applied.
        if (!t.empty()) record.name = t;
    }
    if (personality) record.personality = *personality;
    // Other codes are dropped without an error: "fr" keeps the stored language and the call can
    // still succeed.
    if (language && (*language == "tr" || *language == "de" || *language == "en")) record.language = *language;
    if (avatar_emoji) record.avatar_emoji = *avatar_emoji;
    record.updated_at = now_text();
    if (auto st = save_identity(record); !st) return Result<AgentIdentity>::fail(st.error());
    store_cache(record);
    return record;
}

std::string inject_agent_name(std::string_view text) {
    const std::string name = get_agent_name();
    std::string out(text);
    replace_all(out, "{AGENT_NAME}", name);
    // The default name acts as a second placeholder. With the name Ada, "{AGENT_NAME}, Nuvra"
    // becomes "Ada, Ada".
    replace_all(out, DEFAULT_AGENT_NAME, name);
    return out;
}

std::string get_greeting_message() {
    const AgentIdentity id = get_agent_identity();
    // The file reader accepts any string as language, so everything except "de" and "en" ends in
    // the Turkish text.
    if (id.language == "de")
        return "Guten Tag! Ich bin **" + id.name + "** " + id.avatar_emoji + ". Wie kann ich Ihnen heute helfen?";
    if (id.language == "en")
        return "Hello! I am **" + id.name + "** " + id.avatar_emoji + ". How can I assist you today?";
    return "Buyrun! Ben **" + id.name + "** " + id.avatar_emoji + ". Bugün size nasıl yardımcı olabilirim?";
}

void set_rename_note_writer(NoteWriter writer) {
    std::lock_guard lock(g_writer_mutex);
    g_note_writer = std::move(writer);
}

// Clears only the memory copy; the file and the installed note writer stay, and the next read
// loads from disk.
void reset_identity_cache_for_tests() {
    std::lock_guard lock(g_cache_mutex);
    g_cache.reset();
}

}  // namespace zevo::core
