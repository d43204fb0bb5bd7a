/*
 * Picks a city out of a message, finds its coordinates and turns the forecast service's JSON into
 * either Turkish text or an annotated JSON object. Both fetch functions work in the same order:
 * geocode, fall back to fixed coordinates when no usable position results, then request the
 * forecast through get_within. The text route passes the body to weather_text_from_forecast; the
 * JSON route skips geocoding when it is given both coordinates. The remembered city is mutable
 * shared state behind a mutex, and neither fetch reads it, so callers pass the city themselves.
 */
#include "web/weather.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "base/env.hpp"
#include "base/http_client.hpp"
#include "base/utf8.hpp"
#include "web/crawler.hpp"
#include "web/settings.hpp"
#include "web/text.hpp"
#include "web/url_safety.hpp"

namespace zevo::web {
namespace {

constexpr const char* DEFAULT_LATITUDE = "41.0082";
constexpr const char* DEFAULT_LONGITUDE = "28.9784";
constexpr const char* DEFAULT_PLACE = "ISTANBUL";

// Case-sensitive substring test, so callers lower the text first. Matching inside words lets
// "hava" also accept "havası".
bool contains_any(const std::string& text, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (text.find(w) != std::string::npos) return true;
    return false;
}

// The size check must come first: with a suffix longer than s the unsigned subtraction would wrap
// around.
bool ends_with(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::mutex& city_mutex() {
    static std::mutex m;
    return m;
}

// Callers must hold city_mutex, because this hands out a reference to the shared string. The
// environment is read once, on the first call; an unset variable or invalid UTF-8 starts the city
// as empty.
std::string& city_cell() {
    static std::string city = [] {
        auto v = env::get("ZEVO_DEFAULT_CITY");
        return v && is_valid_utf8(*v) ? *v : std::string();
    }();
    return city;
}

// The type check matters because get<double> throws on a string or null; such values and missing
// keys read as 0.0.
double number_or_zero(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Rounds to the given number of decimals, so 21.46 with one decimal gives "21.5". snprintf never
// writes past the buffer; a longer result is cut off.
std::string fixed(double value, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

Result<base::HttpResponse> get_within(std::string url, std::chrono::seconds limit) {
    base::HttpRequest request;
    request.url = std::move(url);
    request.timeout = limit;
    request.connect_timeout = limit;
    return send_capped(std::move(request));
}

}  // namespace

std::optional<std::string> weather_query_city(std::string_view text) {
    const std::string lowered = to_lower(text);
    // An absent result here means "not about the weather", which callers must tell apart from the
    // empty string returned at the end.
    if (!contains_any(lowered, {"hava", "derece", "sıcaklık", "sicaklik", "weather", "wetter", "météo", "meteo",
                                "clima", "tiempo", "temperatura", "погода", "طقس", "temperature"}))
        return std::nullopt;

    const std::vector<std::string> words = split_whitespace(text);
    static const std::vector<std::string> prepositions{"a", "in", "à", "de", "da", "en"};
    // First pass: the word after a preposition is the city, so "weather in Paris?" gives "Paris"
    // with its capital kept. A following word shorter than two characters is passed over and the
    // scan goes on. Writing the bound as i + 1 keeps it correct for an empty word list.
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (std::find(prepositions.begin(), prepositions.end(), to_lower(words[i])) == prepositions.end()) continue;
        std::string city = trim_non_alphanumeric(words[i + 1]);
        if (char_count(city) >= 2) return city;
    }

    static const std::vector<std::string> stop{
        "hava", "durumu", "durum", "derece", "kaç", "kac", "sıcaklık", "sicaklik", "ne", "nedir", "kadar",
        "weather", "wetter", "temperature", "bugün", "bugun", "yarın", "yarin", "şu", "an", "anda", "nasıl",
        "nasil", "what", "the", "in", "is", "how", "temp", "grad", "wie", "ist", "das"};
    // Second pass, for messages where no preposition led to a city: the first word that is neither
    // short nor weather vocabulary is taken, in lower case.
    for (const auto& word : words) {
        std::string w = to_lower(trim_non_alphanumeric(word));
        std::size_t n = char_count(w);
        if (n < 3) continue;
        if (std::find(stop.begin(), stop.end(), w) != stop.end()) continue;
        // Catches inflected forms that the exact stop list misses, such as "derecesi".
        if (contains_any(w, {"hava", "derece", "weather", "temperature", "sıcaklık", "sicaklik", "wetter"})) continue;
        // Strips one Turkish locative ending: "izmirde" has seven characters, ends in "de" and
        // becomes "izmir". The minimum of five leaves at least three characters, and cutting two
        // bytes is exact because all four endings are ASCII.
        if (n >= 5)
            for (const char* suffix : {"te", "ta", "de", "da"})
                if (ends_with(w, suffix)) {
                    w.resize(w.size() - 2);
                    break;
                }
        return w;
    }
    return std::string();
}

std::string last_weather_city() {
    // The returned copy is made before the guard is released, so no caller keeps a reference to
    // the shared string.
    std::lock_guard lock(city_mutex());
    return city_cell();
}

void set_last_weather_city(std::string city) {
    // A read followed by a set takes the lock twice, so another thread can change the city in
    // between.
    std::lock_guard lock(city_mutex());
    city_cell() = std::move(city);
}

Result<std::string> weather_text_from_forecast(std::string_view label, std::string_view forecast_body) {
    // The false argument turns parse exceptions off; malformed input yields a discarded value
    // instead.
    auto doc = nlohmann::json::parse(forecast_body, nullptr, false);
    if (doc.is_discarded()) return Result<std::string>::fail("error decoding response body: expected JSON");
    std::string out;
    if (doc.is_object()) {
        if (auto cw = doc.find("current_weather"); cw != doc.end()) {
            // A current_weather that is not an object is read as an empty one, so both figures
            // print as 0.0. The named object lets the reference bind without copying either side.
            const nlohmann::json empty = nlohmann::json::object();
            const nlohmann::json& cur = cw->is_object() ? *cw : empty;
            out += "[CANLI HAVA DURUMU] " + std::string(label) + " için anlık sıcaklık: " +
                   fixed(number_or_zero(cur, "temperature"), 1) +
                   "°C, Rüzgar hızı: " + fixed(number_or_zero(cur, "windspeed"), 1) + " km/s. ";
        }
        auto daily = doc.find("daily");
        if (daily != doc.end() && daily->is_object() && daily->contains("temperature_2m_max") &&
            daily->contains("temperature_2m_min") && daily->contains("time")) {
            const auto& maxs = (*daily)["temperature_2m_max"];
            const auto& mins = (*daily)["temperature_2m_min"];
            const auto& times = (*daily)["time"];
            // Index 1 is tomorrow, so both arrays need two entries. dump prints the value as JSON,
            // unrounded, unlike the weekly list below.
            if (maxs.is_array() && mins.is_array() && maxs.size() >= 2 && mins.size() >= 2)
                out += "[YARIN HAVA DURUMU] Yarınki sıcaklık aralığı: en yüksek " + maxs[1].dump() +
                       "°C, en düşük " + mins[1].dump() + "°C. ";
            out += "[HAFTALIK TAHMİN] ";
            if (maxs.is_array() && mins.is_array() && times.is_array()) {
                // The maxima set the number of days, up to seven. A shorter times or mins array
                // gives a blank date or a 0 instead of an out-of-range read. A low of 12.4 and a
                // high of 21.6 print as "12..22".
                for (std::size_t i = 0; i < 7 && i < maxs.size(); ++i) {
                    std::string date = i < times.size() && times[i].is_string() ? times[i].get<std::string>() : "";
                    double lo = i < mins.size() && mins[i].is_number() ? mins[i].get<double>() : 0.0;
                    double hi = maxs[i].is_number() ? maxs[i].get<double>() : 0.0;
                    out += date + ": " + fixed(lo, 0) + ".." + fixed(hi, 0) + " | ";
                }
            }
        }
    }
    // Reached with nothing written when the document is not an object or has neither usable
    // section.
    if (out.empty()) return Result<std::string>::fail(WEATHER_UNREADABLE);
    return out;
}

Result<std::string> fetch_live_weather(std::string_view city) {
    const WebSettings settings = web_settings();
    auto get = [](std::string url) { return get_within(std::move(url), std::chrono::seconds(4)); };

    std::string label = to_upper(city);
    std::string latitude = DEFAULT_LATITUDE, longitude = DEFAULT_LONGITUDE;
    // Set only once both coordinates are accepted; it decides which label the text gets. A failed
    // request, bad JSON or an empty result list leaves it false and the default coordinates in
    // place.
    bool found = false;
    auto geo = get(settings.geocoding_base + "/v1/search?name=" + url_encode(city) + "&count=1&language=tr&format=json");
    if (geo) {
        auto doc = nlohmann::json::parse(geo->body, nullptr, false);
        if (!doc.is_discarded() && doc.is_object()) {
            auto results = doc.find("results");
            if (results != doc.end() && results->is_array() && !results->empty() && (*results)[0].is_object()) {
                const auto& first = (*results)[0];
                auto lat = first.find("latitude");
                auto lon = first.find("longitude");
                // Only numbers go into the forecast query.
                if (lat != first.end() && lon != first.end() && lat->is_number() && lon->is_number() &&
                    std::isfinite(lat->get<double>()) && std::isfinite(lon->get<double>())) {
                    latitude = lat->dump();
                    longitude = lon->dump();
                    found = true;
                    if (auto name = first.find("name"); name != first.end() && name->is_string())
                        label = to_upper(name->get<std::string>());
                }
            }
        }
    }

    auto forecast = get(settings.forecast_base + "/v1/forecast?latitude=" + latitude + "&longitude=" + longitude +
                        "&current_weather=true&daily=temperature_2m_max,temperature_2m_min&timezone=auto");
    if (!forecast) return Result<std::string>::fail(forecast.error());
    auto text = weather_text_from_forecast(found ? label : DEFAULT_PLACE, forecast->body);
    // A forecast error is returned as it is, without the notice about the default location.
    if (!text || found) return text;
    // The forecast describes the default location: say so instead of labelling it with the requested name.
    return "[ŞEHİR BULUNAMADI] " + to_upper(city) + " için konum bulunamadı; varsayılan konum (" + DEFAULT_PLACE +
           ") gösteriliyor. " + text.value();
}

std::string decode_city_param(std::string_view text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), '+', ' ');
    for (auto [escape, plain] : {std::pair{"%20", " "}, std::pair{"%C3%BC", "ü"}, std::pair{"%C4%B1", "ı"}}) {
        const std::string_view from = escape, to = plain;
        // The search resumes after the inserted text, so replaced output is not scanned again: the
        // six bytes of "%C3%BC" become two and the search moves on by two. Matching is
        // case-sensitive, so "%c3%bc" stays.
        for (std::size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size()))
            out.replace(at, from.size(), to);
    }
    return out;
}

Result<nlohmann::json> weather_forecast_for(std::string latitude, std::string longitude, std::string city) {
    const WebSettings settings = web_settings();
    auto get = [](std::string url) { return get_within(std::move(url), std::chrono::seconds(6)); };
    std::string resolved = city;
    if (!city.empty() && (latitude.empty() || longitude.empty())) {
        auto geo = get(settings.geocoding_base + "/v1/search?" +
                       base::form_encode({{"name", city}, {"count", "1"}, {"language", "tr"}, {"format", "json"}}));
        // A failed request becomes a JSON null, which fails the is_object test below and so needs
        // no branch of its own.
        auto doc = geo ? nlohmann::json::parse(geo->body, nullptr, false) : nlohmann::json();
        if (doc.is_object() && doc.contains("results") && doc["results"].is_array() && !doc["results"].empty() &&
            doc["results"][0].is_object()) {
            const auto& first = doc["results"][0];
            // Writes only a finite number; otherwise the text already in out stays.
            auto number = [&](const char* key, std::string& out) {
                if (auto it = first.find(key); it != first.end() && it->is_number() && std::isfinite(it->get<double>()))
                    out = it->dump();
            };
            number("latitude", latitude);
            number("longitude", longitude);
            if (auto name = first.find("name"); name != first.end() && name->is_string()) resolved = name->get<std::string>();
        }
    }
    // One missing coordinate replaces both, together with the name, so the fallback never mixes
    // two places.
    if (latitude.empty() || longitude.empty()) {
        latitude = "41.01";
        longitude = "28.95";
        resolved = "İstanbul";
    }
    auto forecast = get(settings.forecast_base + "/v1/forecast?latitude=" + latitude + "&longitude=" + longitude +
                        "&current=temperature_2m,weathercode,windspeed_10m&timezone=auto&forecast_days=1");
    if (!forecast) return Result<nlohmann::json>::fail("weather fetch failed");
    // Tested before parsing so that bad bytes give an error, while other malformed JSON becomes an
    // empty object.
    if (!base::is_valid_utf8(forecast->body)) return Result<nlohmann::json>::fail("weather parse failed");
    auto value = nlohmann::json::parse(forecast->body, nullptr, false);
    if (value.is_discarded()) value = nlohmann::json::object();
    // Indexing an array or a plain value with a string key would throw, so those are returned
    // without the name.
    if (value.is_object()) value["resolved_city"] = resolved;
    return value;
}

}  // namespace zevo::web
