/*
 * Takes a request in free text, has its intent classified, runs the one matching action and
 * returns that action's text under a report heading. ask_zevo_commander keeps a fixed order: text
 * check, classification, access gate, language preference, action, then the log entry, the sealed
 * row and, for knowledge worth keeping, a skill. An action that returns an error ends the call
 * before those records, while one that returns a [HATA] text counts as a success and is recorded.
 * The replaceable classifier is shared state behind a mutex; the handlers for corrections, skills
 * and confidence stand apart from this flow.
 */
#include "commands/commander_cmd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/data_dir.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "commander/corrections.hpp"
#include "commander/keywords.hpp"
#include "commander/orchestra_answer.hpp"
#include "commander/seams.hpp"
#include "commander/site.hpp"
#include "commander/skills_table.hpp"
#include "commander/strategy.hpp"
#include "core/agent_identity.hpp"
#include "core/onboarding.hpp"
#include "core/preferences.hpp"
#include "memory/conversations.hpp"
#include "memory/envelope.hpp"
#include "memory/notes.hpp"
#include "memory/skills.hpp"
#include "memory/sqlite_db.hpp"
#include "memory/text_limits.hpp"
#include "models/zevo_engine.hpp"
#include "platform/fs_plugin.hpp"
#include "swarm/commands.hpp"
#include "web/live_report.hpp"
#include "web/text.hpp"
#include "web/weather.hpp"

namespace zevo::commands {

namespace fs = std::filesystem;
using commander::Intent;
using commander::IntentResult;

namespace {

// Written in front of the gathered dialogue and also looked for at the start of a prompt, which is
// how with_context avoids wrapping a prompt twice.
constexpr std::string_view kContextMarker = "[SON KONUŞMA BAĞLAMI]";
constexpr std::string_view kReportHead = "[ZEVO-KAVU AUTONOMOUS SYSTEM REPORT]:\n";
constexpr std::string_view kWeatherOffline =
    "[KOVANDA ÇEVRİMDIŞI MOD] Canlı siber ağ kanalları üzerinden veri çekilemedi. Yerel kovan zihni devrede.";
constexpr std::string_view kAllOffline = "[KOVANDA ÇEVRİMDIŞI MOD] Yerel model ve canlı ağ şu an erişilemez durumda.";
constexpr std::string_view kCreativeOffline =
    "[Yerel model şu an erişilemez efendim — yaratıcı içerik üretilemedi. Ollama çalışıyor mu kontrol edin.]";

// Compared with the whole lowered, trimmed request: "kavu" alone matches, "kavu hava nasıl" does
// not.
constexpr std::array<std::string_view, 4> kGreetings = {"kavu", "hey kavu", "merhaba kavu", "kavu orada mısın"};
constexpr std::array<std::string_view, 4> kWeatherWords = {"hava", "derece", "sıcaklık", "weather"};
// Found as substrings, so "haber" also matches "haberler". Some words are listed both with and
// without their Turkish letters because the search treats the two spellings as different.
constexpr std::array<std::string_view, 17> kLiveWords = {"fiyat", "dolar", "euro",  "bitcoin", "btc", "haber",
                                                         "son dakika", "güncel", "guncel", "canlı", "hisse", "borsa",
                                                         "skor", "maç",  "döviz", "doviz", "kaça"};

// How long a knowledge bundle waits for room in the swarm channel.
constexpr std::chrono::seconds kBundleSendWait{5};

// A function-local static is built on first use, so a classifier set during static initialization
// of another unit finds both mutex and cell ready.
std::mutex& classifier_mutex() {
    static std::mutex m;
    return m;
}
std::function<IntentResult(std::string_view)>& classifier_cell() {
    static std::function<IntentResult(std::string_view)> f;
    return f;
}

// Copies the replacement under the lock and runs it outside, so a long classification does not
// hold up set_commander_classifier. With none set, commander::classify_intent decides.
IntentResult classify(std::string_view effective) {
    std::function<IntentResult(std::string_view)> f;
    {
        std::lock_guard lock(classifier_mutex());
        f = classifier_cell();
    }
    return f ? f(effective) : commander::classify_intent(effective, true);
}

// One action's outcome: the action text, or the error that ends the call.
using Action = Result<std::string>;

// Up to four turns of each session, "client" before "default", for the classifier only.
std::string with_context(std::string_view prompt) {
    std::vector<std::string> lines;
    for (const char* session : {"client", "default"}) {
        auto turns = memory::get_conversation_history(session, 5);
        // A session that cannot be read is skipped; the other one may still supply context.
        if (!turns) continue;
        const auto& list = turns.value();
        // Starts at index 1 for five turns and at 0 for four or fewer. The size test comes first
        // because size() - 4 is unsigned and would wrap to a huge index for a list of two.
        for (std::size_t i = list.size() > 4 ? list.size() - 4 : 0; i < list.size(); ++i)
            lines.push_back(list[i].role + ": " + web::first_chars(list[i].content, 100));
    }
    // substr clips at the end of a short prompt, which then simply compares unequal to the marker.
    if (lines.empty() || prompt.substr(0, kContextMarker.size()) == kContextMarker) return std::string(prompt);
    std::string joined;
    for (const auto& l : lines) joined += (joined.empty() ? "" : "\n") + l;
    return fmt::format("{}\n{}\n[KULLANICININ ŞİMDİKİ İSTEĞİ]\n{}", kContextMarker, joined, prompt);
}

// A folder or file name from the request: quotes removed, then trimmed.
std::string clean_name(std::string name) {
    std::erase_if(name, [](char c) { return c == '\'' || c == '"' || c == '`'; });
    // Trimming comes second so that blanks just inside the quotes go as well: "' notlar '" becomes
    // "notlar".
    return web::trim(name);
}

// The place a name from the request stands for inside the working folder:
// a relative name of plain components whose resolved place (links followed)
// stays in the folder. Nothing otherwise.
std::optional<fs::path> place_in_working_folder(const std::string& name) {
    // An empty name would stand for the working folder itself, and a leading slash would start
    // from the root, so both are refused at once.
    if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
    auto rel = base::safe_rel_path(name);
    std::error_code ec;
    // With an error code, a working folder that cannot be determined ends as nothing instead of an
    // exception.
    const fs::path cwd = fs::current_path(ec);
    if (!rel || ec) return std::nullopt;
    // The working folder is the sole root given, and this check has the last word on where the
    // name leads.
    return platform::scoped_path({cwd}, (cwd / *rel).string());
}

std::string create_folder(const IntentResult& r) {
    // A request without a name gets yeni_klasor. A name made of nothing but quotes and blanks is
    // cleaned to empty and refused by the place check.
    const std::string name = clean_name(r.folder_name.value_or("yeni_klasor"));
    const auto place = place_in_working_folder(name);
    if (!place) return "[HATA] Klasör adı geçersiz veya tespit edilemedi.";
    std::error_code ec;
    // Missing parent folders are made too. A folder that already exists sets no error and so takes
    // the success path.
    fs::create_directories(*place, ec);
    if (ec) return "[HATA] Klasör oluşturulurken bir hata meydana geldi: " + base::os_error_code_text(ec.value());
    return fmt::format("[OTONOM EYLEM BASARILI] '{}' isimli klasör çalışma dizininde başarıyla oluşturuldu.", name);
}

// Creates an empty file: the open call does the work, and nothing is written before the descriptor
// is closed.
std::string create_file(const IntentResult& r) {
    const std::string name = clean_name(r.file_name.value_or("yeni_dosya.txt"));
    const auto place = place_in_working_folder(name);
    if (!place) return "[HATA] Dosya adı geçersiz veya tespit edilemedi.";
    // Never over an existing file, nor through a link planted at the name.
    const int fd = ::open(place->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        // Saved at once, because building the message below may itself change errno.
        const int err = errno;
        if (err == EEXIST) return "[HATA] Dosya zaten var: " + name;
        return "[HATA] Dosya oluşturulurken bir hata meydana geldi: " + base::os_error_code_text(err);
    }
    ::close(fd);
    return fmt::format("[OTONOM EYLEM BASARILI] '{}' isimli dosya çalışma dizininde başarıyla oluşturuldu.", name);
}

// A missing recipient is returned as an error, unlike the [HATA] texts of the folder and file
// actions, so ask_zevo_commander stops without recording anything. The mail call gets the whole
// trimmed request, not a part cut out of it.
Action send_email(const IntentResult& r, const std::string& trimmed) {
    const std::string to = web::trim(r.email_to.value_or(""));
    // The classifier's placeholder reaches nobody: there is nothing to send.
    if (to.empty() || to == commander::PLACEHOLDER_RECIPIENT) return Action::fail(std::string(kNoRecipient));
    return commander::j_dispatch_autonomous_email(to, "ZEVO Autonomous Mail", trimmed);
}

// The lowered text decides between the two paths and feeds the extension; a new site is generated
// from the request in its own letter case.
Action build_site(const std::string& lower, const std::string& trimmed) {
    if (commander::extends_site(lower)) return commander::extend_corporate_website_content(lower);
    return commander::generate_ai_website(trimmed);
}

std::string generate_graphic(const std::string& trimmed) {
    auto answer = models::quick_ollama_chat(
        "Aşağıdaki istek için TEK BİR geçerli, kendi içinde tam (self-contained) SVG logo üret. SADECE <svg "
        "...>...</svg> kodunu döndür; açıklama, markdown veya kod bloğu işareti KULLANMA. Modern, minimalist, "
        "ölçeklenebilir, viewBox tanımlı olsun. İstek: " +
            trimmed,
        "");
    if (!answer) return "[HATA] Logo üretilemedi (yerel model erişilemez): " + answer.error();
    // A model may put words around the code, so only the span from the first opening tag to the
    // next closing one is kept.
    const auto start = answer->find("<svg");
    // A missing start is carried over as npos, so the single test below covers both tags. Without
    // a full span the raw answer is returned and nothing is saved.
    const auto end = start == std::string::npos ? start : answer->find("</svg>", start);
    if (end == std::string::npos) return *answer;
    // The 6 is the length of the closing tag: with start 10 and end 50, substr takes 46 characters
    // and the tag stays in.
    const std::string logo = answer->substr(start, end + 6 - start);
    const auto home = base::home_or_passwd();
    // From here on each message carries the logo text too, so a failed save does not lose it.
    if (!home) return "[HATA] Logo kaydedilemedi: ev klasörü bulunamadı\n\n" + logo;
    const fs::path desktop = fs::path(*home) / "Desktop";
    // The name is fixed, so a later logo takes the place of the earlier one.
    const fs::path file = desktop / "zevo_logo.svg";
    auto st = base::ensure_dir(desktop);
    // Through a temporary file and a rename: a link planted at the name is replaced, not followed.
    if (st) st = base::write_file_atomic(file, logo);
    if (!st) return fmt::format("[HATA] Logo kaydedilemedi: {}\n\n{}", st.error(), logo);
    return fmt::format("[OTONOM EYLEM BAŞARILI] Logo üretildi ve kaydedildi efendim: {}\n\n{}", file.string(), logo);
}

std::string creative_content(const std::string& trimmed) {
    auto answer = models::quick_ollama_chat(trimmed, "");
    // A failed call and a blank answer are treated alike: both end in the offline text, returned
    // as an ordinary result.
    if (answer && !web::trim(*answer).empty()) return *answer;
    return std::string(kCreativeOffline);
}

// Plain substring search without word boundaries. The word lists are lowercase, so callers pass
// lowered text.
template <std::size_t N>
bool has_any(const std::string& text, const std::array<std::string_view, N>& words) {
    for (auto w : words)
        if (text.find(w) != std::string::npos) return true;
    return false;
}

std::string weather(const IntentResult& r) {
    // A city named in the request wins; the one remembered from an earlier request is used only
    // when there is none.
    std::string city = r.query.value_or("");
    // Lowered before the suffix is removed, because the suffix is written in lowercase: "Berlin
    // (Almanya)" becomes "berlin".
    if (city.empty()) city = web::trim(web::replace_all(web::to_lower(web::last_weather_city()), " (almanya)", ""));
    std::string display = "İstanbul";
    if (!city.empty()) {
        // The cut uses first.size(), not 1, because a letter such as ş takes two bytes in UTF-8
        // and cutting after one would break it.
        const std::string first = web::first_chars(city, 1);
        display = web::to_upper(first) + city.substr(first.size());
    }
    // Remembered before the lookup, so the city is kept even when the lookup fails. With no city
    // known at all, İstanbul becomes the remembered one.
    web::set_last_weather_city(display);
    // With no city there is a web search for İstanbul's weather; otherwise the weather source is
    // asked with the lowered name.
    auto text = city.empty() ? web::search_web_live(display + " hava durumu") : web::fetch_live_weather(web::to_lower(city));
    return text ? *text : std::string(kWeatherOffline);
}

std::string general_query(const IntentResult& r, const std::string& prompt, const std::string& lower,
                          const std::string& trimmed) {
    // A bare greeting gives an empty text, so the caller's report consists of the heading alone.
    for (auto g : kGreetings)
        if (lower == g) return "";
    // Tested before the live words, so a request with both "güncel" and "hava" is answered as
    // weather.
    if (has_any(lower, kWeatherWords)) return weather(r);
    std::string live;
    // A failed search leaves live empty, and the orchestrated answer is still tried without it.
    if (has_any(lower, kLiveWords)) live = web::search_web_live(prompt).value_or("");
    auto answer = commander::orchestrate_answer(trimmed, live);
    if (answer && !web::trim(*answer).empty()) return *answer;
    // Last resort when no answer came: the search runs here even for a request without a live
    // word, and its report becomes the answer.
    auto report = web::search_web_live(prompt);
    return report ? *report : std::string(kAllOffline);
}

Action run_action(const IntentResult& r, const std::string& prompt, const std::string& trimmed,
                  const std::string& lower) {
    // Actions that return plain text convert to a successful Action, their [HATA] texts included.
    switch (r.intent) {
        case Intent::CreateFolder: return create_folder(r);
        case Intent::CreateFile: return create_file(r);
        // Without a file name the reader is asked for output.txt.
        case Intent::ReadFile: return commander::j_read_local_file(r.file_name.value_or("output.txt"));
        case Intent::SendEmail: return send_email(r, trimmed);
        case Intent::BuildSite: return build_site(lower, trimmed);
        case Intent::GenerateGraphic: return generate_graphic(trimmed);
        case Intent::CreativeContent: return creative_content(trimmed);
        case Intent::GeneralQuery: return general_query(r, prompt, lower, trimmed);
    }
    // Reached by an intent that has no case above; it ends the call as an error instead of
    // returning an empty report.
    return Action::fail("unknown intent");
}

// Request and result, each sealed, as one row of personal_privacy_synapse.
void store_privacy_row(const std::string& lower, const std::string& action) {
    // Storing is best effort: each early return here is silent, and the action's answer reaches
    // the user even when no row could be written.
    const auto home = base::home_or_passwd();
    if (!home) return;
    auto db = memory::Db::open(fs::path(*home) / ".zevo" / "memory" / "memory.db");
    if (!db) return;
    memory::Stmt stmt(*db, "INSERT OR REPLACE INTO personal_privacy_synapse (user_key, user_experience_payload) "
                           "VALUES (?1, ?2)");
    if (!stmt.ok()) return;
    stmt.bind_text(1, memory::mem_encrypt(lower));
    stmt.bind_text(2, memory::mem_encrypt(action));
    (void)stmt.step();
}

std::uint64_t now_ns() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // A clock set before 1970 gives a negative count, which becomes 0 here instead of wrapping to
    // a huge unsigned number.
    return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

memory::SharedSkill knowledge_skill(const std::string& trimmed, const std::string& answer) {
    // Read once, so that the id, created_at and learned_at all carry the same instant.
    const std::uint64_t ns = now_ns();
    memory::SharedSkill s;
    // The time is written in hexadecimal: 255 would give kn-ff.
    s.skill_id = fmt::format("kn-{:x}", ns);
    s.skill_type = "knowledge";
    // Name and description are cuts of the same request, at 60 and 140; the uncut text is kept in
    // the payload.
    s.name = web::first_chars(trimmed, 60);
    s.description = web::first_chars(trimmed, 140);
    s.payload_json = nlohmann::json{{"answer", answer}, {"learned_at", std::to_string(ns)}, {"prompt", trimmed},
                                    {"type", "knowledge"}}
                         .dump();
    s.version = 1;
    s.source_agent = core::get_agent_name();
    s.created_at = std::to_string(ns);
    s.executor = "knowledge";
    return s;
}

// Keeps what the user asked to remember as a local skill; offers it to the
// swarm only while the consent record of a completed onboarding exists (the
// first-run marker alone is no consent), and only when the result holds no
// file or mail.
void auto_share_knowledge(const std::string& trimmed, const std::string& answer, Intent intent) {
    const auto skill = knowledge_skill(trimmed, answer);
    // The outcome decides just which line is logged. A failed local store does not keep the skill
    // from being offered to the swarm below.
    if (auto st = memory::shared_memory_store_skill(skill); st)
        log::info("[KOLEKTİF ÖĞRENME] Bilgi genel hafızaya işlendi: " + skill.skill_id);
    else
        log::warn("[KOLEKTİF ÖĞRENME] Genel hafızaya yazılamadı: " + st.error());

    if (!core::sharing_consent_given() || intent == Intent::ReadFile || intent == Intent::SendEmail) return;
    auto tx = swarm::global_swarm_tx();
    if (!tx.valid()) return;
    swarm::SwarmCommand cmd;
    cmd.kind = "PublishFederatedBundle";
    cmd.args = nlohmann::json{{"payload_json", memory::to_json(skill).dump()}};
    // The engine's answer (a refusal too) is not awaited: the reply slot is dropped here.
    cmd.reply = std::make_shared<std::promise<Result<nlohmann::json>>>();
    // The wait for room happens on the caller's thread, so a full channel can add up to five
    // seconds to the request. When the send does not succeed, nothing is logged.
    if (tx.send_for(std::move(cmd), kBundleSendWait) == base::SendStatus::Sent)
        log::info("[KOLEKTİF ÖĞRENME] Bilgi peer'lara yayın için kuyruğa alındı: " + skill.skill_id);
}

// Lists what end users may run instead of what they may not, so an intent added later is refused
// until it is named here.
bool end_user_may_run(Intent intent) { return intent == Intent::GeneralQuery || intent == Intent::CreativeContent; }

// The first five stored corrections' texts; a store error answers [] (never fails).
InvokeResult h_get_user_corrections(Ctx&) {
    Value out = Value::array();
    auto notes = memory::memory_list_local(std::string("correction"));
    if (!notes) return out;
    for (const auto& n : notes.value()) {
        if (out.size() == 5) break;
        out.push_back(n.value);
    }
    return out;
}

InvokeResult h_store_user_correction(Ctx& c) {
    ARG(wrong, c.args.str("wrongAnswer"));
    ARG(correction, c.args.str("correction"));
    // Checked together before the store call, so a pair with one refused text is not stored in
    // part.
    if (auto st = memory::check_stored_texts({{"wrongAnswer", wrong}, {"correction", correction}}); !st)
        return from_status(st);
    return from_status(commander::store_user_correction(wrong, correction));
}

InvokeResult h_find_skill(Ctx& c) {
    ARG(query, c.args.str("query"));
    return Value(commander::find_skill(query));
}

InvokeResult h_list_skills(Ctx&) { return Value(commander::list_skills()); }

InvokeResult h_extract_confidence(Ctx& c) {
    ARG(response, c.args.str("response"));
    return Value(commander::extract_confidence_from_response(response));
}

InvokeResult h_ask_zevo_commander(Ctx& c) {
    ARG(prompt, c.args.str("prompt"));
    // Only the text or its error goes back to the command's caller; the reply's refusal flag is
    // dropped here.
    return from_result(ask_zevo_commander(prompt).text);
}

}  // namespace

// The flag in the reply is true only when the access gate refused the request; a refused text, a
// failed action and a success all carry false.
CommanderReply ask_zevo_commander(std::string_view prompt_view, CommanderAccess access) {
    // The prompt is logged and kept sealed: one over the cap never runs.
    if (auto st = memory::check_stored_texts({{"prompt", prompt_view}}); !st)
        return CommanderReply{Result<std::string>::fail(st.error()), false};
    // Three forms are kept: the untouched prompt for classification and web searches, the trimmed
    // one for models, mail and skills, and the lowered one for word tests, the log and the stored
    // row.
    const std::string prompt(prompt_view);
    const std::string trimmed = web::trim(prompt);
    const std::string lower = web::to_lower(trimmed);
    // Earlier turns take part in the classification, so the same prompt can be given another
    // intent in another dialogue.
    const IntentResult r = classify(with_context(prompt));
    // Must stay ahead of everything below, so that a refused request changes no preference, runs
    // no action and leaves no record.
    if (access == CommanderAccess::EndUser && !end_user_may_run(r.intent))
        return CommanderReply{Result<std::string>::fail(std::string(kAdminRequired)), true};
    // Set before the action, so the new language is in place while it runs and stays set even if
    // the action fails.
    if (auto lang = commander::detect_lang_switch(lower)) core::set_preferred_lang(*lang);

    auto action = run_action(r, prompt, trimmed, lower);
    // An error stops here, with no log entry, no stored row and no skill.
    if (!action) return CommanderReply{std::move(action), false};

    commander::append_kavu_execution_log(
        "Kavu Otonom Islem", "Executed operating system workspace integration for intent: '" + lower + "'");
    store_privacy_row(lower, *action);
    // Importance is judged from the lowered request, while the skill keeps the trimmed one in its
    // own letter case.
    if (commander::is_important_knowledge(lower)) auto_share_knowledge(trimmed, *action, r.intent);
    // The heading is added last, so the stored row and the skill hold the bare action text.
    return CommanderReply{std::string(kReportHead) + *action, false};
}

// An empty function brings back commander::classify_intent. A request that has already copied the
// old classifier finishes with it.
void set_commander_classifier(std::function<IntentResult(std::string_view)> classifier) {
    std::lock_guard lock(classifier_mutex());
    classifier_cell() = std::move(classifier);
}

// Built on the first call, and the reference stays valid from then on. Asking is the one Async
// row, as it can wait on a model, the web and the swarm channel.
const std::vector<Row>& commander_rows() {
    static const std::vector<Row> rows = {
        {"ask_zevo_commander", Mode::Async, h_ask_zevo_commander},
        {"extract_confidence_from_response", Mode::Sync, h_extract_confidence},
        {"find_skill", Mode::Sync, h_find_skill},
        {"get_user_corrections", Mode::Sync, h_get_user_corrections},
        {"list_skills", Mode::Sync, h_list_skills},
        {"store_user_correction", Mode::Sync, h_store_user_correction},
    };
    return rows;
}

}  // namespace zevo::commands
