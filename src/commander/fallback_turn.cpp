/*
 * Handles one chat turn by trying its routes in a fixed order: a scheduling request becomes a
 * stored task, a change to the last project or a new build is handed to the project builder, and
 * what is left goes to the local model with a system prompt made from the turn, the clock and the
 * memory stores. The scheduling route asks the model for JSON and checks the time itself before it
 * stores anything. Failures that end a turn come back as reply text. Project and chat turns are
 * saved to the main session, where a later prompt finds them.
 */
#include "commander/fallback_turn.hpp"

#include <unicode/utf8.h>

#include <array>
#include <ctime>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/time_fmt.hpp"
#include "commander/context.hpp"
#include "commander/fallback_chat.hpp"
#include "commander/keywords.hpp"
#include "commander/seams.hpp"
#include "memory/agent_tasks.hpp"
#include "memory/conversations.hpp"
#include "memory/notes.hpp"
#include "memory/skills.hpp"
#include "models/text.hpp"
#include "models/zevo_engine.hpp"
#include "web/weather.hpp"

namespace zevo::commander {

const std::string_view kTurnNoTimeReply =
    "⚠️ Zamanı anlayamadım — görev oluşturulmadı. Tarihi ve saati açıkça yazın (ör. 2025-03-01 09:30).";
const std::string_view kTurnFixReply =
    "🔧 Got it — I'm applying this change to your current project. I'm finding the right project and the files to "
    "edit (in the background). When it's done, a static site refreshes in your browser; ask me \"what happened?\" for "
    "the result.";
const std::string_view kTurnBuildReply =
    "🛠️ Got it — I'm building your project. First I plan it, then generate the files one by one (with the "
    "code-expert model, in the background — so it won't hang). When done, a static site opens automatically in your "
    "browser; a multi-file/backend project is saved to the 'zevo_projects' folder on your Desktop with run "
    "instructions. Almost ready; ask me \"what happened?\" for the result.";

namespace {

constexpr std::string_view kAgentName = "Kavu";

constexpr std::string_view kPersona =
    "### CRITICAL LANGUAGE RULE (HIGHEST PRIORITY)\nDetect the language of the user's message and write your ENTIRE "
    "reply in EXACTLY that language. German question → answer 100%% in German; English → English; Turkish → "
    "Turkish. NEVER reply in Turkish when the user wrote in another language. Do not mix languages.\n\nSen ZEVO-OS "
    "yerel yapay zeka ajanı KAVU'sın. Kullanıcıya saygılı hitap et ve hitabı YANITININ DİLİNE uydur "
    "(TR→'Efendim', DE→'Mein Herr', EN→'Sir'); dil karıştırma. Adını kullanma.\n";
constexpr std::string_view kSameLanguage =
    "IMPORTANT: Always reply in the SAME language as the user's message. Detect the language of the user's current "
    "message and respond in that exact language (Turkish→Turkish, English→English, German→German, Arabic→Arabic, "
    "etc.). Do not switch languages on your own. ";

// Counted from the front of the caller's list; lines after the sixth are dropped.
constexpr std::size_t kDialogueLines = 6;
constexpr std::int64_t kMemoryTurns = 8;
constexpr std::size_t kNotes = 12;
constexpr std::size_t kSkills = 8;

struct ScriptRange {
    UChar32 first, last;
    std::string_view label;
};
constexpr std::array<ScriptRange, 7> kScripts = {{
    {0x0600, 0x06FF, "Arabic (العربية)"},
    {0x0750, 0x077F, "Arabic (العربية)"},
    {0x0400, 0x04FF, "Russian (Русский)"},
    {0x0370, 0x03FF, "Greek (Ελληνικά)"},
    {0x4E00, 0x9FFF, "Chinese (中文)"},
    {0x3040, 0x30FF, "Japanese (日本語)"},
    {0xAC00, 0xD7AF, "Korean (한국어)"},
}};

// Word pieces that hint at a language. They are searched as substrings of the lower-cased message;
// a trailing blank asks for the end of a word, so «you » is not found in «your».
struct LanguageWords {
    std::string_view label;
    std::array<std::string_view, 19> entries;  // unused slots empty
};
constexpr std::string_view kTurkish = "Turkish (Türkçe)";
constexpr std::array<LanguageWords, 7> kLanguageWords = {{
    {kTurkish, {"nasıl", "nasil", "merhaba", "selam", "nedir", "mısın", "misin", "musun", "günaydın", "teşekkür",
                "naber", "değil", "söyle", "hava durumu", "için", "bana"}},
    {"German (Deutsch)", {"wie ", "geht", "ist ", "und ", "ich ", "nicht", "das ", "der ", "die ", "was ", "hallo",
                          "danke", "bist", "wetter", "kannst", "mir ", "dir ", "guten", "bitte"}},
    {"French (Français)", {"bonjour", "comment", "vous", "est ", "je ", "ne ", "pas", "merci", "quel", "ça va", "tu ",
                           "s'il", "être", "fait"}},
    {"Spanish (Español)", {"hola", "cómo", "qué", "gracias", "estás", "por favor", "usted", "bien", "eres", "dónde",
                           "quién"}},
    {"Italian (Italiano)", {"ciao", "come", "stai", "grazie", "cosa", "per favore", "sono", "dove", "perché", "bene"}},
    {"Portuguese (Português)", {"olá", "como", "obrigado", "você", "está", "por favor", "tudo bem", "onde"}},
    {"English", {"the ", "how ", "what ", "are you", "please", "weather", "hello", "thanks", "can you", "tell me",
                 "your ", "you "}},
}};

// A scheduling request needs a hit here and one in kActionWords; «schedule» and «remind» stand in
// both and so are enough alone.
constexpr std::array<std::string_view, 18> kTimeWords = {
    "yarın", "yarin", "her sabah", "her gün", "her gun", "saat",  "dakika sonra", "saat sonra", "morgen",
    "jeden", "um ",   "schedule",  "remind",  "erinnere", "'da ", "'de ",         "ileride",    "sonra "};
constexpr std::array<std::string_view, 16> kActionWords = {
    "gönder", "gonder", "mail",     "e-posta",  "eposta", "email",    "whatsapp", "mesaj",
    "ileti",  "hatırlat", "hatirlat", "send", "remind", "schedule", "görev",    "gorev"};
constexpr std::array<std::string_view, 14> kNewSitePhrases = {
    "yeni site", "yeni bir site", "başka site", "baska site", "yeni web", "yeni bir web", "sıfırdan",
    "sifirdan",  "new site",      "another site", "brand new", "yepyeni", "ikinci site", "bir de ... yap"};

bool blank(std::string_view text) { return models::trim_unicode(text).empty(); }

// The stored memory as text: past turns, then notes, then shared skills. A store that fails or is
// empty leaves out its heading, and the turn goes on without it.
std::string memory_sections() {
    std::string out;
    if (auto turns = memory::get_conversation_history(std::string(MAIN_SESSION), kMemoryTurns); turns && !turns->empty()) {
        out += "\n--- PREVIOUS CONVERSATION (memory) ---\n";
        for (const auto& t : *turns) out += t.role + ": " + t.content + "\n";
        out += "\n";
    }
    if (auto notes = memory::memory_list_local(std::nullopt)) {
        std::string block;
        std::size_t used = 0;
        for (const auto& e : *notes) {
            // The mail and messaging settings must stay out of the prompt. They are skipped before
            // counting, so they take none of the 12 places.
            if (e.key == "smtp_config" || e.key == "twilio_config") continue;
            // The count goes up after the comparison: the twelfth note is added with used at 11,
            // and the thirteenth ends the loop.
            if (used++ == kNotes) break;
            block += "- " + e.key + ": " + e.value + "\n";
        }
        if (!block.empty()) out += "--- ABOUT THE USER (local private memory) ---\n" + block + "\n";
    }
    if (auto skills = memory::shared_memory_recent_skills(kSkills); skills && !skills->empty()) {
        out += "--- COLLECTIVE KNOWLEDGE (shared/general memory) ---\n";
        for (const auto& skill : *skills) {
            const auto s = memory::skill_for_prompt(skill);
            out += "- " + s.name + " (" + s.skill_type + "): " + s.description + "\n";
        }
        out += "\n";
    }
    return out;
}

// The first 16 bytes as "YYYY-MM-DD?HH:MM" with '?' a 'T' or a blank.
bool date_time_shape(std::string_view t) {
    static constexpr std::string_view kShape = "dddd-dd-dd?dd:dd";
    if (t.size() < kShape.size()) return false;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        const char c = t[i];
        const bool ok = kShape[i] == 'd' ? (c >= '0' && c <= '9') : kShape[i] == '?' ? (c == 'T' || c == ' ') : c == kShape[i];
        if (!ok) return false;
    }
    return true;
}

// Needs digits at all n places, so date_time_shape must have passed first. For «2030-05-01T09:30»,
// at 5 and n 2 give 5.
int digits(std::string_view t, std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (t[i] - '0');
    return v;
}

// Scheduling: a stored task and its reply, or nothing when the message is not
// a scheduling request the model could read.
std::optional<std::string> schedule_turn(const std::string& query, const std::string& lower,
                                         const CancelToken& cancel) {
    // The word test comes first, so a message without such words costs no extra model call.
    if (!contains_any(lower, kTimeWords) || !contains_any(lower, kActionWords)) return std::nullopt;
    // One reading of the clock serves the prompt, the test for a future time, the task id and the
    // reminder file name.
    const auto now = base::now();
    const std::string prompt =
        "Convert this scheduling request into ONE JSON object, output JSON ONLY:\n"
        R"({"type":"email|whatsapp|note","target":"recipient email/phone/name or empty","message":"message text","datetime":"YYYY-MM-DD HH:MM"})"
        "\nCurrent datetime: " + base::sql_datetime_local(now) +
        ". Convert relative time (yarın/tomorrow/morgen, saat 12, etc.) to absolute FUTURE datetime.\nRequest: " + query;
    auto text = extract_schedule_json(prompt, cancel);
    if (!text) return std::nullopt;
    // Models tend to wrap JSON in prose or fences, so the part from the first opening brace to the
    // last closing one is parsed.
    const auto open = text->find('{');
    const auto close = text->rfind('}');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    const auto value = nlohmann::json::parse(text->substr(open, close - open + 1), nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    // A missing member, or one that is not a text, gives the fallback, so a null target counts as
    // empty.
    const auto text_of = [&](const char* key, std::string fallback) {
        auto it = value.find(key);
        return it != value.end() && it->is_string() ? it->get<std::string>() : fallback;
    };
    const std::string type = text_of("type", "note");
    const std::string target = text_of("target", "");
    const std::string message = text_of("message", "");
    // A task without a real time would run at once (the scheduler counts a
    // missing time as due): nothing is stored then.
    const auto run_time = schedule_run_time(text_of("datetime", ""), base::unix_seconds(now));
    if (!run_time) return std::string(kTurnNoTimeReply);

    memory::AgentTask task;
    task.id = "kavu-" + std::to_string(base::unix_millis(now));
    task.name = "Otonom: " + type + " → " + (target.empty() ? "—" : target);
    task.description = query;
    // Whatever is not email or whatsapp becomes a script task. Its target is a file under /tmp
    // named after the current second, not the target the model gave; that one appears in the task
    // name and the reply.
    const bool channel = type == "email" || type == "whatsapp";
    task.task_type = channel ? type : "script";
    task.target = channel ? target : "/tmp/zevo_reminder_" + std::to_string(base::unix_seconds(now)) + ".txt";
    task.payload = message;
    task.next_run = *run_time;
    task.status = "pending";
    if (auto st = memory::save_agent_task(task); !st) log::warn("[KAVU] Görev kaydedilemedi: " + st.error());
    return "✅ Otonom görev oluşturuldu — zamanı gelince çalışacak:\n• Ne zaman: " + *run_time + "\n• Tür: " + type +
           "\n• Hedef: " + (target.empty() ? "—" : target) + "\n• Mesaj: " + message;
}

// The result is dropped: a failed save must not cost the user the reply.
void save_turn(const std::string& role, const std::string& content) {
    (void)memory::save_conversation(role, content, std::string(kAgentName), std::string(MAIN_SESSION));
}

}  // namespace

// Decides in three steps: the first character from a listed script, then the Turkish letters ı, ş
// and ğ, then the number of words found per language. «hello мир» is Russian by its first Cyrillic
// letter.
std::optional<std::string> reply_language(std::string_view message) {
    const auto* s = reinterpret_cast<const uint8_t*>(message.data());
    const auto len = static_cast<int32_t>(message.size());
    for (int32_t i = 0; i < len;) {
        UChar32 c = 0;
        U8_NEXT(s, i, len, c);
        // Skips ASCII and also malformed bytes, for which U8_NEXT sets a negative value.
        if (c < 0x80) continue;
        for (const auto& r : kScripts)
            if (c >= r.first && c <= r.last) return std::string(r.label);
    }
    const std::string lower = models::lower_unicode(message);
    for (std::string_view letter : {"ı", "ş", "ğ"})
        if (lower.find(letter) != std::string::npos) return std::string(kTurkish);
    std::optional<std::string_view> choice;
    std::size_t best = 0;
    for (const auto& lang : kLanguageWords) {
        std::size_t score = 0;
        // Empty slots must be left out, because an empty text is found in every message and would
        // raise the score.
        for (auto e : lang.entries)
            if (!e.empty() && lower.find(e) != std::string::npos) ++score;
        // A tie keeps the earlier language of the list: «hola, como estas» scores 1 in Spanish
        // (hola) and 1 in Portuguese (como), and Spanish stays.
        if (score > best) {
            best = score;
            choice = lang.label;
        }
    }
    if (!choice) return std::nullopt;
    return std::string(*choice);
}

// Parts that are blank leave out their heading too. The clock is read here, so the text changes
// from turn to turn.
std::string fallback_system_prompt(const TurnInput& in, std::uint32_t peer_count) {
    std::string p(kPersona);
    p += std::string(kSameLanguage) + "\nMevcut Sistem Zamanı: " + base::sql_datetime_local(base::now()) + "\n\n";
    if (!in.history.empty()) {
        p += "--- DİYALOG GEÇMİŞİ ---\n";
        for (std::size_t i = 0; i < in.history.size() && i < kDialogueLines; ++i) p += in.history[i] + "\n";
        p += "\n";
    }
    if (!blank(in.workspace)) p += "--- AKTİF EDİTÖR DOSYASI (" + in.active_file + ") ---\n" + in.workspace + "\n\n";
    if (!blank(in.context)) p += "--- CANLI VERİ ---\n" + in.context + "\n\n";
    p += "Aktif P2P akran sayısı: " + std::to_string(peer_count) +
         " düğüm.\nYapay zeka asistanı Kavu olarak kullanıcına doğrudan, kısa ve öz yanıt ver. ";
    if (auto lang = reply_language(in.query))
        p += "\n\n### ABSOLUTE FINAL RULE — write your ENTIRE answer ONLY in " + *lang +
             ". Do NOT use any other language. Yanıtının tamamı SADECE " + *lang + " dilinde olacak.\n";
    p += memory_sections();
    return p;
}

// Works in three checks: the shape, a round trip through mktime, and the comparison with now_unix.
// A future «2030-05-01T09:30:45» comes out as «2030-05-01 09:30:00», since the text after 16 bytes
// is cut.
std::optional<std::string> schedule_run_time(std::string_view datetime, std::int64_t now_unix) {
    if (!date_time_shape(datetime)) return std::nullopt;
    std::tm tm{};
    tm.tm_year = digits(datetime, 0, 4) - 1900;
    tm.tm_mon = digits(datetime, 5, 2) - 1;
    tm.tm_mday = digits(datetime, 8, 2);
    tm.tm_hour = digits(datetime, 11, 2);
    tm.tm_min = digits(datetime, 14, 2);
    // -1 lets the C library work out whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    // Kept because mktime writes its normalised values back into tm: 31 April turns into 1 May
    // there, so the month differs from the one asked for and the time is refused.
    const std::tm asked = tm;
    const std::time_t at = std::mktime(&tm);
    // mktime moves an impossible date (31 April, 25:00, a skipped hour) along.
    if (at == static_cast<std::time_t>(-1) || tm.tm_year != asked.tm_year || tm.tm_mon != asked.tm_mon ||
        tm.tm_mday != asked.tm_mday || tm.tm_hour != asked.tm_hour || tm.tm_min != asked.tm_min)
        return std::nullopt;
    if (static_cast<std::int64_t>(at) <= now_unix) return std::nullopt;
    std::string out(datetime.substr(0, 16));
    out[10] = ' ';
    return out + ":00";
}

// The order of the routes settles which one gets a message that fits several. Errors are returned
// as plain strings, which makes the Result a success with that text.
Result<std::string> run_local_synthesis_fallback(const TurnInput& in, std::uint32_t peer_count,
                                                 const CancelToken& cancel) {
    if (!models::ombral_ready("general")) return std::string(models::NO_MODEL_NOTICE);
    const std::string lower = models::lower_unicode(in.query);

    if (auto reply = schedule_turn(in.query, lower, cancel)) return *reply;

    const bool new_site = contains_any(lower, kNewSitePhrases);
    // A change request needs a project to change. Without one, or with a phrase such as «yeni
    // site», the message goes on to the build test, so a request for a new site does not alter the
    // last project.
    if (last_project_dir() && !new_site && fix_project_intent(in.query)) {
        if (auto st = spawn_fix(in.query); !st) return st.error();
        // Saved after the start succeeded, so a request that could not be started is not kept in
        // the session. The fixed reply is not saved.
        save_turn("user", in.query);
        return std::string(kTurnFixReply);
    }
    if (build_project_intent(in.query)) {
        if (auto st = spawn_build(in.query); !st) return st.error();
        save_turn("user", in.query);
        return std::string(kTurnBuildReply);
    }

    // Built before the turn is saved, so the current message does not also show up among the
    // earlier turns.
    const std::string system = fallback_system_prompt(in, peer_count);
    auto answer = fallback_ollama_chat(system, in.query, is_code_task(in.query), web::weather_query_city(in.query),
                                       cancel);
    if (!answer)
        return "⚠️ Efendim, Kavu AI motoru (Ollama) şu an yanıt vermiyor: " + answer.error() +
               ". Lütfen terminalde `ollama serve` komutunu çalıştırın ve `ollama list` ile yüklü modeli doğrulayın. 🔌";
    // Question first, so the session keeps the order in which the two were said. A turn whose
    // answer failed has returned above and is not saved.
    save_turn("user", in.query);
    save_turn("agent", *answer);
    return *answer;
}

}  // namespace zevo::commander
