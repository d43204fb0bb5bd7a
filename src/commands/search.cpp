#include "commands/search.hpp"

#include "web/reddit.hpp"
#include "web/web_search.hpp"
#include "web/wikipedia.hpp"

namespace zevo::commands {

Result<nlohmann::ordered_json> debug_web_search(const std::string& query) {
    auto hits = web::duckduckgo_search(query, 5);
    if (!hits) return Result<nlohmann::ordered_json>::fail(hits.error());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& hit : *hits) out.push_back(web::to_json(hit));
    return out;
}

Result<nlohmann::json> wikipedia_search(const std::string& query, std::optional<std::string> lang,
                                        std::optional<std::uint64_t> count) {
    auto results = web::wikipedia::search(query, std::move(lang), count);
    if (!results) return Result<nlohmann::json>::fail(results.error());
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : *results) out.push_back(web::wikipedia::to_json(r));
    return out;
}

Result<nlohmann::json> wikipedia_summary(const std::string& title, std::optional<std::string> lang) {
    auto s = web::wikipedia::summary(title, std::move(lang));
    if (!s) return Result<nlohmann::json>::fail(s.error());
    return web::wikipedia::to_json(*s);
}

Result<nlohmann::json> search_reddit_posts(const std::string& query, std::optional<std::uint64_t> count) {
    auto posts = web::search_reddit(query, count.value_or(5));
    if (!posts) return Result<nlohmann::json>::fail(posts.error());
    nlohmann::json out = nlohmann::json::array();
    for (const auto& p : *posts) out.push_back(web::to_json(p));
    return out;
}

}  // namespace zevo::commands
