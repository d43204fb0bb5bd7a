#pragma once
// Hosts and limits of the outside sources. Every host is a setting whose
// default is the real service; an environment variable overrides a default
// (read once, on first use), and tests replace the whole set with
// set_web_settings to point every source at a fake server on 127.0.0.1.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zevo::web {

// Resolves a host name to its addresses (both families); nullopt when resolution fails.
using Resolver = std::function<std::optional<std::vector<std::string>>(const std::string& host)>;

struct WebSettings {
    // Origins (scheme, host, optional port, no trailing slash).
    std::string duckduckgo_base = "https://html.duckduckgo.com";      // ZEVO_WEB_DUCKDUCKGO_URL
    std::string live_wiki_base = "https://tr.wikipedia.org";          // ZEVO_WEB_LIVE_WIKI_URL
    std::string news_rss_base = "https://news.google.com";            // ZEVO_WEB_NEWS_RSS_URL
    std::string geocoding_base = "https://geocoding-api.open-meteo.com";  // ZEVO_WEB_GEOCODING_URL
    std::string forecast_base = "https://api.open-meteo.com";         // ZEVO_WEB_FORECAST_URL
    // Encyclopedia origin per language edition; "{lang}" stands for the code.
    std::string wikipedia_origin = "https://{lang}.wikipedia.org";    // ZEVO_WEB_WIKIPEDIA_URL
    std::string wikipedia_contact = "zevo-node@localhost";            // ZEVO_WEB_WIKIPEDIA_CONTACT
    std::string github_api_base = "https://api.github.com";           // ZEVO_WEB_GITHUB_API_URL
    std::string github_web_domain = "github.com";
    std::string reddit_base = "https://www.reddit.com";               // ZEVO_WEB_REDDIT_URL
    std::string reddit_site_origin = "www.reddit.com";                // links: "https://" + origin + permalink
    std::string exchange_base = "https://open.er-api.com";            // ZEVO_WEB_EXCHANGE_URL
    // The cloud instance-metadata host refused by the URL-safety rule.
    std::string metadata_host = "metadata.google.internal";

    // No answer body is read past this size.
    std::size_t max_body_bytes = 5 * 1024 * 1024;
    // Time limit of the GitHub record commands.
    std::chrono::milliseconds github_timeout{std::chrono::seconds(15)};
    // Time limit of the exchange-rate request of the live chat context.
    std::chrono::milliseconds exchange_timeout{std::chrono::seconds(7)};

    // Test seams: addresses let through the address check (tests serve pages
    // from 127.0.0.1) and a resolver replacing the system's. Empty in the product.
    std::vector<std::string> allowed_test_addresses;
    Resolver resolver;
};

// A copy of the current settings.
WebSettings web_settings();
// Replaces the settings (tests); reset_web_settings restores the defaults.
void set_web_settings(WebSettings settings);
void reset_web_settings();

}  // namespace zevo::web
