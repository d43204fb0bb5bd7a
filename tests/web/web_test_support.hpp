/*
 * Loads fixtures as raw bytes and puts one local server behind the shared web settings. Two
 * FakeSources must not overlap, since the first one destroyed resets the settings for both.
 */
#pragma once
// Points every web source at a fake server on 127.0.0.1 for one test and
// restores the defaults afterwards.
#include <fstream>
#include <sstream>
#include <string>

#include "support/fake_http_server.hpp"
#include "web/settings.hpp"

namespace zevo::web::testing {

inline std::string fixture(const std::string& name) {
    std::ifstream in(std::string(ZEVO_SOURCE_DIR) + "/tests/fixtures/web/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    // A fixture that can't be opened comes back as an empty string, not as an error.
    return s.str();
}

class FakeSources {
public:
    FakeSources() {
        WebSettings s;
        const std::string base = server.url();
        s.duckduckgo_base = base;
        s.live_wiki_base = base;
        s.news_rss_base = base;
        s.geocoding_base = base;
        s.forecast_base = base;
        s.wikipedia_origin = base + "/{lang}";
        s.wikipedia_contact = "ops@example.org";
        s.github_api_base = base;
        s.reddit_base = base;
        s.reddit_site_origin = "reddit.test";
        s.github_timeout = std::chrono::seconds(3);
        set_web_settings(std::move(s));
    }
    ~FakeSources() { reset_web_settings(); }

    // As a member it is built before the constructor body asks for its url, and destroyed only
    // after the settings are reset.
    zevo::testing::FakeHttpServer server;
};

}  // namespace zevo::web::testing
