/*
 * Sorts a request into one of the assistant's intents and pulls out the name, address or city that
 * goes with it. Fixed word rules look first, at the lower-cased current request; the local model
 * is asked when they reach no verdict and the caller allows it. For the rules, earlier turns count
 * in one case, a follow-up that extends a website; the model gets them as background. The word
 * lists and the order of the tests therefore decide much of the outcome. Calls share what the last
 * server probe found, behind locks and an atomic flag.
 */
#include "commander/intent.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "base/env.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "commander/keywords.hpp"
#include "commander/site.hpp"
#include "commander/skills_table.hpp"
#include "models/ollama.hpp"
#include "models/orchestra.hpp"
#include "models/text.hpp"
#include "web/text.hpp"

namespace zevo::commander {

namespace {

using sv = std::string_view;

// Searched in the text as it came, before lower-casing, so the spelling must match to the letter.
// ROUTING_PROMPT quotes the same marker and has to change with it.
constexpr sv CURRENT_MARKER = "[KULLANICININ ŞİMDİKİ İSTEĞİ]\n";

// Phrases are found anywhere in the request; the single words below must match a whole word, so
// «mi» does not fire inside «mimar».
constexpr std::array<sv, 3> QUESTION_PHRASES = {"ne zaman", "ne kadar", "ne demek"};
constexpr std::array<sv, 31> QUESTION_WORDS = {
    "nedir", "nasıl", "nasil", "neden", "niçin",  "nicin", "kim",     "kaç",     "kac",    "kaçtır", "kactir",
    "hangi", "kimdir", "öğren", "ogren", "öğret", "ogret", "hatırla", "hatirla", "açıkla", "acikla", "anlat",
    "çevir", "cevir",  "hesapla", "özetle", "ozetle", "mı", "mi",     "mu",      "mü"};
constexpr std::array<sv, 3> FOLDER_MARKERS = {"klasör", "klasor", "dizin"};
constexpr std::array<sv, 3> FILE_MARKERS = {"dosya", "dosyası", "dosyasi"};
constexpr std::array<sv, 5> NAMING_WORDS = {"adlı", "adli", "adında", "adinda", "isimli"};
// A word from this list after a folder or file marker is a verb or a naming word, not the name.
constexpr std::array<sv, 12> FILLER_WORDS = {"aç",    "ac",     "oluştur", "olustur", "yarat",  "adlı",
                                             "adli",  "adında", "adinda",  "isimli",  "açsana", "acsana"};
constexpr std::array<sv, 9> FOLDER_SUFFIXES = {"da", "de", "ta", "te", "lik", "li", "in", "un", "ün"};
constexpr std::array<sv, 8> FILE_SUFFIXES = {"da", "de", "ta", "te", "yi", "yi", "u", "ü"};
constexpr std::array<sv, 3> WEATHER_TRIGGERS = {"hava", "derece", "sıcaklık"};
// The first word of a weather question that is longer than two bytes and not listed here is taken
// for the city.
constexpr std::array<sv, 57> WEATHER_STOP_WORDS = {
    "bugun",    "bugün",     "su",         "şu",        "anda",       "an",        "hava",       "kac",
    "kaç",      "derece",    "yari",       "yarın",     "yarin",      "kavu",      "hey",        "merhaba",
    "sicaklik", "sıcaklık",  "durumu",     "nedir",     "nasıl",      "nasil",     "bolgesinde", "bölgesinde",
    "bolgesi",  "bölgesi",   "ilinde",     "ili",       "için",       "icin",      "tahmini",    "beklentisi",
    "lütfen",   "söyle",     "soyle",      "olacak",    "olur",       "günü",      "gunu",       "gunduz",
    "gece",     "hafta",     "sonu",       "cumartesi", "pazar",      "pazartesi", "salı",       "çarşamba",
    "perşembe", "cuma",      "haftasonu",  "peki",      "yani",       "onumuzdeki", "önümüzdeki", "olacakmi",
    "olacakmı"};
constexpr std::array<sv, 7> CITY_SUFFIXES = {"da", "de", "ta", "te", "in", "un", "ün"};

// The intent names must be ones that intent_from_name knows, or the answer is thrown away; the
// five members of the schema are the ones ask_model reads.
constexpr sv ROUTING_PROMPT = R"PROMPT(You are a cognitive routing agent for ZEVO-OS.
The prompt may begin with "[SON KONUŞMA BAĞLAMI]" followed by recent conversation turns, then "[KULLANICININ ŞİMDİKİ İSTEĞİ]" with the actual request.
Use the conversation context to understand follow-up commands (e.g. "daha fazla ekle" after a website was built means BuildSite, not CreativeContent).

Intents:
- CreateFolder: Creating a directory/folder.
- CreateFile: Creating a file.
- ReadFile: Reading/viewing a file.
- SendEmail: Sending an email.
- BuildSite: Designing or building a website, OR adding/updating content on an existing website ("içerik ekle", "güncelle", "daha fazla ekle" after a BuildSite action).
- GenerateGraphic: Generating an image, graphic, or logo.
- CreativeContent: Writing articles, songs, stories — ONLY when clearly a creative writing request with no prior website/file context.
- GeneralQuery: General question, weather query, or search.

IMPORTANT: "içerik ekle", "daha fazla ekle", "siteye ekle" in a context where a website was just built → ALWAYS BuildSite, never CreativeContent.

For parameters:
1. Suffix Stripping (Turkish): Strip all Turkish inflectional suffixes.
2. Fix STT spaces: Correct words split by STT errors (e.g. "kurum sel" -> "kurumsal").
3. Return lowercase, alphanumeric values for names (folder/file) where possible.

Respond ONLY with valid JSON matching this schema:
{
  "intent": "<intent_name>",
  "folder_name": "<clean folder name or null>",
  "file_name": "<clean file name or null>",
  "email_to": "<email address or null>",
  "query": "<clean search query or city name or null>"
}

Do not include any explanation or markdown formatting like ```json.)PROMPT";

constexpr std::size_t MAX_ANSWER_BYTES = 1u << 20;
constexpr auto PROBE_TIMEOUT = std::chrono::milliseconds(1500);
constexpr auto CHAT_TIMEOUT = std::chrono::seconds(30);
constexpr auto PROBE_INTERVAL = std::chrono::seconds(10);

template <std::size_t N>
bool is_one_of(sv word, const std::array<sv, N>& list) {
    for (auto w : list)
        if (w == word) return true;
    return false;
}

bool ends_with(sv s, sv suffix) { return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix; }

// Each suffix in order, removed once when the name is longer than it.
template <std::size_t N>
void strip_suffixes(std::string& name, const std::array<sv, N>& suffixes) {
    for (auto s : suffixes)
        if (name.size() > s.size() && ends_with(name, s)) name.resize(name.size() - s.size());
}

// Unicode Alphabetic; in ASCII that is the 52 letters.
bool letter(std::int32_t c) {
    if (c >= 0 && c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    return web::is_alphabetic(c);
}
bool folder_key_char(std::int32_t c) { return c == '-' || c == '_' || letter(c); }
bool file_key_char(std::int32_t c) { return c == '.' || c == '_' || c == '-' || letter(c); }
bool address_char(std::int32_t c) { return c == '-' || c == '.' || c == '@' || c == '_' || web::is_alphanumeric(c); }

using Words = std::vector<sv>;

// The characters of the word that keep() accepts, in order, appended to out;
// stops once out holds more than `limit` bytes.
void reduce_into(std::string& out, sv word, bool (*keep)(std::int32_t), std::size_t limit = sv::npos) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(word.data());
    const auto len = static_cast<std::int32_t>(word.size());
    // The limit is tested between characters, so out can end longer than it, which is enough to
    // show that the word is too long.
    for (std::int32_t i = 0; i < len && out.size() <= limit;) {
        if (s[i] < 0x80) {
            if (keep(s[i])) out += static_cast<char>(s[i]);
            ++i;
            continue;
        }
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, len, c);
        if (keep(c)) out.append(word.data() + start, static_cast<std::size_t>(i - start));
    }
}

std::string reduce(sv word, bool (*keep)(std::int32_t)) {
    std::string out;
    reduce_into(out, word, keep);
    return out;
}

template <std::size_t N>
constexpr std::size_t longest(const std::array<sv, N>& list) {
    std::size_t n = 0;
    for (auto w : list) n = std::max(n, w.size());
    return n;
}

// The folder or file name rule over the words of the request.
std::string name_after_marker(const Words& words, std::string name, bool (*key_char)(std::int32_t),
                              bool (*is_marker)(sv)) {
    // A word after a marker is a guess that a later marker may replace; the word before «adlı» and
    // the like counts for more and locks out further markers. In «proje adlı klasör oluştur» the
    // name is «proje», and «klasör» no longer takes a word.
    bool locked = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string key = reduce(words[i], key_char);
        // A marker at the end or before a filler word gives no name: «klasör aç» keeps the default
        // yeni_klasor.
        if (!locked && is_marker(key) && i + 1 < words.size() && !is_one_of(words[i + 1], FILLER_WORDS))
            name = std::string(words[i + 1]);
        if (is_one_of(key, NAMING_WORDS) && i > 0) {
            name = std::string(words[i - 1]);
            locked = true;
        }
    }
    std::erase_if(name, [](char c) { return c == '\'' || c == '"' || c == '`'; });
    return models::trim_unicode(name);
}

std::string folder_name_of(const Words& words) {
    std::string name = name_after_marker(words, "yeni_klasor", folder_key_char,
                                         [](sv k) { return is_one_of(k, FOLDER_MARKERS); });
    strip_suffixes(name, FOLDER_SUFFIXES);
    return name;
}

std::string file_name_of(const Words& words) {
    std::string name = name_after_marker(words, "yeni_dosya.txt", file_key_char,
                                         [](sv k) { return is_one_of(k, FILE_MARKERS); });
    strip_suffixes(name, FILE_SUFFIXES);
    return name;
}

// Takes the first word with an @ and cuts what surrounds the address, such as brackets or a comma.
// Without such a word the placeholder stands in.
std::string recipient_of(const Words& words) {
    for (const auto& w : words) {
        if (w.find('@') == sv::npos) continue;
        // Strip both ends of characters that cannot stand in an address.
        const std::string kept = web::keep_code_points(w, address_char);
        if (kept == w) return kept;
        // These become the start of the first fitting character and the end of the last; a
        // character between them stays even if it does not fit.
        std::size_t first = w.size(), last = 0;
        const auto* s = reinterpret_cast<const std::uint8_t*>(w.data());
        const auto len = static_cast<std::int32_t>(w.size());
        for (std::int32_t i = 0; i < len;) {
            const std::int32_t start = i;
            UChar32 c;
            U8_NEXT(s, i, len, c);
            if (address_char(c)) {
                if (first == w.size()) first = static_cast<std::size_t>(start);
                last = static_cast<std::size_t>(i);
            }
        }
        return first == w.size() ? std::string() : std::string(w.substr(first, last - first));
    }
    return std::string(PLACEHOLDER_RECIPIENT);
}

// In «ankara'da hava nasıl» the apostrophe goes first, giving «ankarada», and the suffix «da»
// next, giving «ankara».
std::optional<std::string> city_of(const Words& words) {
    std::string city;
    for (const auto& w : words) {
        std::string r = reduce(w, letter);
        if (r.size() > 2 && !is_one_of(r, WEATHER_STOP_WORDS)) {
            city = std::move(r);
            break;
        }
    }
    // A suffix goes only from a longer name, so the result is empty just when no word qualified.
    strip_suffixes(city, CITY_SUFFIXES);
    if (city.empty()) return std::nullopt;
    return city;
}

bool is_question(const Haystack& request, const Words& words) {
    // classify_intent has trimmed the request, so a question mark at its end is the last byte.
    if (!request.text().empty() && request.text().back() == '?') return true;
    if (contains_any(request, QUESTION_PHRASES)) return true;
    std::string reduced;
    for (const auto& w : words) {
        reduced.clear();
        // The longest listed word has 8 bytes, so reducing stops once more than 8 are kept instead
        // of walking a long word to its end.
        reduce_into(reduced, w, letter, longest(QUESTION_WORDS));  // a longer reduction matches none
        if (is_one_of(reduced, QUESTION_WORDS)) return true;
    }
    return false;
}

// The first row of the table with a matching keyword wins, so the order of COMMANDER_SKILLS is the
// priority among intents.
std::optional<Intent> skill_walk(const Haystack& text) {
    for (const auto& skill : COMMANDER_SKILLS)
        for (auto k : skill.keywords)
            if (text.contains(k)) return skill.intent;
    return std::nullopt;
}

// Looks at the BuildSite rows alone, so a keyword of an earlier row cannot hide a site.
bool site_in(const Haystack& text) {
    for (const auto& skill : COMMANDER_SKILLS)
        if (skill.intent == Intent::BuildSite && contains_any(text, skill.keywords)) return true;
    return false;
}

// Earlier turns only carry a site build over to a follow-up that extends the
// site («daha fazla ekle»): every other request is one of its own. An unclear
// one («merhaba», a weather question) after a site must not build a new site
// over the one on the Desktop. (The current request holds no site keyword
// here, so a site in the whole text is one of the earlier turns.)
bool site_follow_up(sv current, const std::function<std::string()>& whole) {
    return extends_site(current) && site_in(Haystack(whole()));
}

// A site build the model carried over from the earlier turns to a request
// that does not extend the site.
bool carried_over_site(const IntentResult& r, bool has_turns, sv current, const std::function<std::string()>& whole) {
    return r.intent == Intent::BuildSite && has_turns && !extends_site(current) && site_in(Haystack(whole()));
}

std::optional<Intent> decide(const Haystack& current, const Words& words, const std::function<std::string()>& whole) {
    // Questions come first: «klasör nasıl açılır» asks about folders and must not create one.
    if (is_question(current, words)) return Intent::GeneralQuery;
    if (auto skill = skill_walk(current)) return skill;
    const bool code = contains_any(current, models::code_words());
    // «yaz» with «dosya» writes a file, and without a code word a creative text; with a code word
    // it falls through and becomes a general query.
    if (current.contains("yaz")) {
        if (current.contains("dosya")) return Intent::CreateFile;
        if (!code) return Intent::CreativeContent;
    }
    if (code) return Intent::GeneralQuery;
    if (site_follow_up(current.text(), whole)) return Intent::BuildSite;
    return std::nullopt;
}

// Fills in just the member that fits the intent; the others keep their defaults.
IntentResult with_parameters(Intent intent, const std::string& current, const Words& words) {
    IntentResult r;
    r.intent = intent;
    switch (intent) {
        case Intent::CreateFolder: r.folder_name = folder_name_of(words); break;
        case Intent::CreateFile: r.file_name = file_name_of(words); break;
        case Intent::SendEmail: r.email_to = recipient_of(words); break;
        case Intent::GeneralQuery:
            if (contains_any(current, WEATHER_TRIGGERS)) r.query = city_of(words);
            break;
        default: break;
    }
    return r;
}

// ---- model stage -------------------------------------------------------

// What the last probe of the model server found, shared by every call.
struct ModelState {
    // The three locks guard separate things. None is taken while another is held, so their order
    // cannot cause a deadlock.
    std::mutex checked_mutex;
    std::optional<std::chrono::steady_clock::time_point> OLLAMA_LAST_CHECKED;  // when a probe last started
    std::mutex model_mutex;
    std::string OLLAMA_MODEL;  // chosen by the last successful probe
    // Set after the model name is stored, so a call that sees true finds a name chosen by a probe,
    // unless a reset has cleared it meanwhile.
    std::atomic<bool> OLLAMA_ONLINE{false};
    std::mutex clock_mutex;
    std::function<std::chrono::steady_clock::time_point()> clock;
};

ModelState& state() {
    static ModelState s;
    return s;
}

std::chrono::steady_clock::time_point now() {
    auto& s = state();
    // Copied under the lock and called outside it, so a clock that itself calls set_intent_clock
    // does not block for good.
    std::function<std::chrono::steady_clock::time_point()> clock;
    {
        std::lock_guard lock(s.clock_mutex);
        clock = s.clock;
    }
    return clock ? clock() : std::chrono::steady_clock::now();
}

// Lets one caller through per interval: after a probe at 0 s, a call at 10 s gets false and one
// just later gets true.
bool claim_probe() {
    auto& s = state();
    const auto t = now();
    std::lock_guard lock(s.checked_mutex);
    if (s.OLLAMA_LAST_CHECKED && t - *s.OLLAMA_LAST_CHECKED <= PROBE_INTERVAL) return false;
    // Noted before the probe runs, so others do not start a second one meanwhile. They go on with
    // the last known state, and a failed probe also waits out the interval.
    s.OLLAMA_LAST_CHECKED = t;
    return true;
}

void probe(const std::string& base) {
    auto& s = state();
    base::HttpRequest req;
    req.url = base + "/api/tags";
    req.timeout = PROBE_TIMEOUT;
    req.connect_timeout = PROBE_TIMEOUT;
    req.max_body_bytes = MAX_ANSWER_BYTES;
    req.max_redirects = 0;
    // Stays empty when the request fails, the status is not 2xx or the JSON has another shape;
    // each of these counts as offline.
    std::vector<std::string> names;
    if (auto resp = base::http_request(req); resp && resp->status >= 200 && resp->status <= 299) {
        auto j = nlohmann::json::parse(resp->body, nullptr, false);
        if (j.is_object())
            if (auto models = j.find("models"); models != j.end() && models->is_array())
                for (const auto& m : *models)
                    if (m.is_object())
                        if (auto name = m.find("name"); name != m.end() && name->is_string())
                            names.push_back(name->get<std::string>());
    }
    if (names.empty()) {
        s.OLLAMA_ONLINE.store(false, std::memory_order_release);
        return;
    }
    std::string chosen = models::pick_llm_model(names).value_or(names.front());
    {
        std::lock_guard lock(s.model_mutex);
        s.OLLAMA_MODEL = std::move(chosen);
    }
    s.OLLAMA_ONLINE.store(true, std::memory_order_release);
}

// JSON null or a value of another type comes back as nothing, which covers the «or null» members
// of the prompt's schema.
std::optional<std::string> string_member(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Asks the model with the whole text, earlier turns included, while current serves to check the
// recipient. Nothing comes back when the server is offline or the answer has no known intent, so
// the caller needs its own default.
std::optional<IntentResult> ask_model(std::string_view text, const std::string& current) {
    auto& s = state();
    const std::string base = intent_ollama_url();
    if (claim_probe()) probe(base);
    if (!s.OLLAMA_ONLINE.load(std::memory_order_acquire)) return std::nullopt;

    models::ChatCall call;
    call.base_url = base;
    {
        std::lock_guard lock(s.model_mutex);
        // The default name covers a reset between the test above and this line.
        call.model = s.OLLAMA_MODEL.empty() ? "gemma3:12b" : s.OLLAMA_MODEL;
    }
    call.messages = {{"system", std::string(ROUTING_PROMPT)}, {"user", std::string(text)}};
    call.options.temperature = 0.0;
    call.options.num_predict = 2000;
    call.options.num_ctx = 4096;
    call.connect_timeout = CHAT_TIMEOUT;
    call.timeout = CHAT_TIMEOUT;
    call.check_status = true;
    call.max_body_bytes = MAX_ANSWER_BYTES;
    auto answer = models::ollama_chat(call);
    if (!answer) return std::nullopt;

    std::string cleaned = models::trim_unicode(*answer);
    // The longer fence has to go first; removing the bare one before it would leave the word json
    // in front of the object.
    cleaned = models::trim_unicode(web::replace_all(web::replace_all(std::move(cleaned), "```json", ""), "```", ""));
    if (cleaned.empty()) return std::nullopt;
    auto parsed = nlohmann::json::parse(cleaned, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    log::debug("[OLLAMA INTENT DETECTED]: " + parsed.dump());
    if (!parsed.is_object()) return std::nullopt;
    auto name = string_member(parsed, "intent");
    if (!name) return std::nullopt;
    auto intent = intent_from_name(*name);
    if (!intent) return std::nullopt;

    IntentResult r;
    r.intent = *intent;
    r.folder_name = string_member(parsed, "folder_name");
    r.file_name = string_member(parsed, "file_name");
    r.email_to = string_member(parsed, "email_to");
    r.query = string_member(parsed, "query");
    // A recipient the user did not write in this request is never mailed.
    if (r.email_to && current.find(models::lower_unicode(*r.email_to)) == std::string::npos)
        r.email_to = std::string(PLACEHOLDER_RECIPIENT);
    return r;
}

}  // namespace

std::string_view routing_system_prompt() { return ROUTING_PROMPT; }

std::string intent_ollama_url() {
    // Read on each call; a variable set to an empty text counts as not set.
    if (auto v = env::get("ZEVO_INTENT_OLLAMA_URL"); v && !v->empty()) return *v;
    return "http://127.0.0.1:11434";
}

// An empty function brings back the steady clock.
void set_intent_clock(std::function<std::chrono::steady_clock::time_point()> clock) {
    std::lock_guard lock(state().clock_mutex);
    state().clock = std::move(clock);
}

// After this the next question to the model starts a probe at once, whatever the interval.
void reset_intent_model_state() {
    auto& s = state();
    {
        std::lock_guard lock(s.checked_mutex);
        s.OLLAMA_LAST_CHECKED.reset();
    }
    {
        std::lock_guard lock(s.model_mutex);
        s.OLLAMA_MODEL.clear();
    }
    s.OLLAMA_ONLINE.store(false);
}

// Runs the rules and then, if allowed, the model stage, which can block for a probe and a chat. A
// failed or rejected model answer gives a default IntentResult.
IntentResult classify_intent(std::string_view text, bool allow_model) {
    // The current request: the text after the last marker, else the whole text.
    const auto marker = text.rfind(CURRENT_MARKER);
    const std::string current = models::trim_unicode(
        models::lower_unicode(marker == sv::npos ? text : text.substr(marker + CURRENT_MARKER.size())));
    // A function, so the full text is lower-cased just when a site test asks for it. Without a
    // marker there are no earlier turns to tell apart, and the request stands for the whole.
    auto whole = [&] { return marker == sv::npos ? current : models::trim_unicode(models::lower_unicode(text)); };
    // These views point into current, which must outlive them and stay unchanged.
    const Words words = web::split_whitespace_views(current);

    if (auto intent = decide(Haystack(current), words, whole)) return with_parameters(*intent, current, words);
    if (allow_model) {
        auto r = ask_model(text, current);
        if (r && !carried_over_site(*r, marker != sv::npos, current, whole)) return *r;
        return IntentResult{};
    }
    // Without the model the request counts as a general query, with the city filled in for a
    // weather question that names one.
    return with_parameters(Intent::GeneralQuery, current, words);
}

}  // namespace zevo::commander
