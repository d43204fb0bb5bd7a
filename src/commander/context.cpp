/*
 * Gathers the text that gives the chat model facts beyond the user's message: live data from the
 * web and remembered material from the local stores. live_context_for returns at most one live
 * block, trying weather, then exchange rates, then a web search. memory_context_parts collects
 * conversation turns, notes and skills as separate parts, and build_memory_context renders them
 * into one string. A source that fails adds no text and raises no error to the caller.
 */
#include "commander/context.hpp"

#include <array>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/http_client.hpp"
#include "commander/keywords.hpp"
#include "memory/conversations.hpp"
#include "memory/notes.hpp"
#include "memory/skills.hpp"
#include "models/text.hpp"
#include "web/crawler.hpp"
#include "web/live_report.hpp"
#include "web/settings.hpp"
#include "web/text.hpp"
#include "web/url.hpp"
#include "web/weather.hpp"

namespace zevo::commander {

namespace {

using sv = std::string_view;

// Compared with a lowered message, so new entries in this list and the next must be in lower case.
constexpr std::array<sv, 15> RATE_WORDS = {"kur",    "döviz", "doviz",   "euro",  "eur",
                                           "dolar",  "dollar", "usd",    "sterlin", "gbp",
                                           "pound",  "exchange rate", "kaç tl", "kac tl", "ne kadar tl"};
// Repeats words such as "dolar" and "kur" from RATE_WORDS on purpose of the fallback: when the
// rates cannot be fetched, these still lead to a web search. The array size is written out, so it
// has to grow with the list; a size larger than the list would leave empty words to be tested.
constexpr std::array<sv, 44> SEARCH_WORDS = {
    "ara",    "araştır", "arastir", "search",  "google",  "haber",      "news",    "güncel",    "guncel",
    "son dakika", "latest", "current", "kur",   "döviz",   "doviz",      "dolar",   "euro",      "sterlin",
    "altın",  "altin",   "bitcoin", "kripto",  "crypto",  "fiyat",      "price",   "borsa",     "stock",
    "hisse",  "şu an",   "su an",   "bugün",   "bugun",   "today",      "now",     "ne kadar",  "kaç tl",
    "kac tl", "exchange rate", "wer ist", "was ist neu", "suche", "recherche", "look up", "find out"};

constexpr std::size_t WEB_BLOCK_CHARS = 1800;
// Applies to each turn: 8 turns add at most 1920 characters of content, not counting the speaker
// labels.
constexpr std::size_t TURN_CHARS = 240;

template <std::size_t N>
bool any_whole_word(sv lower, const std::array<sv, N>& words) {
    for (auto w : words)
        if (word_in(lower, w)) return true;
    return false;
}

std::string two_decimals(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

// Has three outcomes. Nothing means the message is not a weather question and the caller goes on
// to rates and search; an empty string means it is one but the fetch failed, which ends the lookup
// with no live text; otherwise the block is returned.
std::optional<std::string> weather_block(sv message) {
    auto found = web::weather_query_city(message);
    if (!found) return std::nullopt;
    // The city comes from the message, else from the last weather question, else it is Istanbul.
    // It is remembered before the fetch, so a follow-up question without a city refers to it even
    // if this fetch fails.
    std::string city = *found;
    if (city.empty()) city = web::last_weather_city();
    if (models::trim_unicode(city).empty()) city = "Istanbul";
    web::set_last_weather_city(city);
    auto weather = web::fetch_live_weather(city);
    if (!weather) return std::string();
    return "\n\n[LIVE WEATHER — " + city + " — REAL DATA, use exactly, never invent]\n" + *weather + "\n";
}

std::optional<std::string> rates_block() {
    const web::WebSettings settings = web::web_settings();
    base::HttpRequest req;
    req.url = settings.exchange_base + "/v6/latest/USD";
    req.timeout = settings.exchange_timeout;
    req.connect_timeout = settings.exchange_timeout;
    auto resp = web::send_capped(std::move(req));
    if (!resp) return std::nullopt;
    // With exceptions turned off, a malformed body yields a discarded value, which is not an
    // object and so ends at the next test.
    auto doc = nlohmann::json::parse(resp->body, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    auto rates = doc.find("rates");
    if (rates == doc.end() || !rates->is_object()) return std::nullopt;
    auto rate = [&](const char* code) -> std::optional<double> {
        auto it = rates->find(code);
        if (it == rates->end() || !it->is_number()) return std::nullopt;
        const double v = it->get<double>();
        // A zero or negative rate is treated as missing, which also keeps the divisions below from
        // dividing by zero.
        if (!std::isfinite(v) || v <= 0) return std::nullopt;
        return v;
    };
    // The lira rate is required because each printed pair is built from it; a missing EUR or GBP
    // rate only drops its own pair.
    const auto try_rate = rate("TRY");
    if (!try_rate) return std::nullopt;
    std::string line = "USD/TRY = " + two_decimals(*try_rate);
    // The rates are units per US dollar, so dividing two of them gives the cross rate: TRY 40 and
    // EUR 0.8 make 40 / 0.8 = 50.00 lira per euro.
    if (auto eur = rate("EUR")) line += ", EUR/TRY = " + two_decimals(*try_rate / *eur);
    if (auto gbp = rate("GBP")) line += ", GBP/TRY = " + two_decimals(*try_rate / *gbp);
    std::string updated = "now";
    if (auto t = doc.find("time_last_update_utc"); t != doc.end() && t->is_string()) updated = t->get<std::string>();
    std::string host;
    if (auto url = web::parse_url(settings.exchange_base); url && url->host) host = *url->host;
    return "\n\n[LIVE EXCHANGE RATES — REAL, source " + host + ", updated " + updated + " — use THESE exact numbers]\n" +
           line + "\n";
}

std::string search_block(sv message) {
    auto report = web::search_web_live(message);
    if (!report) return {};
    std::string head = models::first_chars(*report, WEB_BLOCK_CHARS);
    // Tested after the cut, since a long report may have only whitespace within its first
    // WEB_BLOCK_CHARS characters, and a heading with nothing under it would tell the model to rely
    // on results that are not there.
    if (models::trim_unicode(head).empty()) return {};
    return "\n\n[LIVE WEB SEARCH RESULTS — REAL, base your answer ONLY on these for current facts, do not invent]\n" +
           head + "\n";
}

}  // namespace

std::string live_context_for(std::string_view message) {
    if (auto weather = weather_block(message)) return *weather;
    const std::string lower = models::lower_unicode(message);
    // A failed rate lookup does not return here; the message goes on to the search test below.
    if (any_whole_word(lower, RATE_WORDS))
        if (auto rates = rates_block()) return *rates;
    if (any_whole_word(lower, SEARCH_WORDS)) return search_block(message);
    return {};
}

// Each of the three sources is read independently, so a store that cannot be read leaves its part
// empty while the others are still filled.
models::ChatMemory memory_context_parts() {
    models::ChatMemory memory;
    if (auto turns = memory::get_conversation_history(std::string(MAIN_SESSION), 8); turns && !turns->empty()) {
        memory.turns.heading = "\n[CONVERSATION MEMORY — earlier messages in this chat]\n";
        for (const auto& t : *turns)
            memory.turns.lines.push_back((t.role == "user" ? "User: " : "Kavu: ") +
                                         models::first_chars(t.content, TURN_CHARS) + "\n");
    }
    if (auto notes = memory::memory_list_local(std::nullopt)) {
        memory.notes.heading = "\n[ABOUT THE USER — local private memory]\n";
        memory.notes.newest_first = true;
        for (const auto& e : *notes) {
            // These two keys hold settings and stay out of the prompt. They are skipped before the
            // limit is tested, so they use up none of the 12 places.
            if (e.key == "smtp_config" || e.key == "twilio_config") continue;
            if (memory.notes.lines.size() == 12) break;
            memory.notes.lines.push_back("- " + e.key + ": " + e.value + "\n");
        }
    }
    if (auto skills = memory::shared_memory_recent_skills(8); skills && !skills->empty()) {
        memory.skills.heading = "\n[COLLECTIVE KNOWLEDGE — shared/general memory taught by the community]\n";
        memory.skills.newest_first = true;
        for (const auto& skill : *skills) {
            // The lines are built from the copy that skill_for_prompt returns, never from the
            // stored skill directly; a field added to this line should come from s as well.
            const auto s = memory::skill_for_prompt(skill);
            memory.skills.lines.push_back("- " + s.name + " (" + s.skill_type + "): " + s.description + "\n");
        }
    }
    return memory;
}

std::string build_memory_context() { return models::render_memory(memory_context_parts()); }

}  // namespace zevo::commander
