/*
 * Keeps one settings object for the whole process behind a mutex. It is built from the defaults
 * and the environment when first read, unless set_web_settings has already filled it.
 */
#include "web/settings.hpp"

#include <mutex>

#include "base/env.hpp"

namespace zevo::web {
namespace {

// An empty variable counts as unset, so it cannot blank out a default.
void override_from_env(std::string& field, const char* name) {
    if (auto v = env::get(name); v && !v->empty()) field = *v;
}

WebSettings defaults() {
    WebSettings s;
    override_from_env(s.duckduckgo_base, "ZEVO_WEB_DUCKDUCKGO_URL");
    override_from_env(s.live_wiki_base, "ZEVO_WEB_LIVE_WIKI_URL");
    override_from_env(s.news_rss_base, "ZEVO_WEB_NEWS_RSS_URL");
    override_from_env(s.geocoding_base, "ZEVO_WEB_GEOCODING_URL");
    override_from_env(s.forecast_base, "ZEVO_WEB_FORECAST_URL");
    override_from_env(s.wikipedia_origin, "ZEVO_WEB_WIKIPEDIA_URL");
    override_from_env(s.wikipedia_contact, "ZEVO_WEB_WIKIPEDIA_CONTACT");
    override_from_env(s.github_api_base, "ZEVO_WEB_GITHUB_API_URL");
    override_from_env(s.reddit_base, "ZEVO_WEB_REDDIT_URL");
    override_from_env(s.exchange_base, "ZEVO_WEB_EXCHANGE_URL");
    return s;
}

std::mutex& settings_mutex() {
    static std::mutex m;
    return m;
}

// Callers must hold settings_mutex for as long as they use the reference.
std::optional<WebSettings>& current() {
    static std::optional<WebSettings> s;
    return s;
}

}  // namespace

// Returning a copy lets callers read it without the lock; later changes do not reach it.
WebSettings web_settings() {
    std::lock_guard lock(settings_mutex());
    if (!current()) current() = defaults();
    return *current();
}

void set_web_settings(WebSettings settings) {
    std::lock_guard lock(settings_mutex());
    current() = std::move(settings);
}

// Reads the environment again.
void reset_web_settings() {
    std::lock_guard lock(settings_mutex());
    current() = defaults();
}

}  // namespace zevo::web
