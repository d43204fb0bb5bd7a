/*
 * Sends a keyword search to Reddit and turns the JSON answer into RedditPost values. search_reddit
 * handles the request, the status and the parsing, then passes the document to
 * reddit_posts_from_json, which does no network work. An answer without its list of posts is an
 * error, whereas a flawed entry within the list is kept with defaults.
 */
#include "web/reddit.hpp"

#include <algorithm>

#include "web/crawler.hpp"
#include "web/ext_health.hpp"
#include "web/settings.hpp"
#include "web/text.hpp"

namespace zevo::web {

nlohmann::json to_json(const RedditPost& post) {
    return {{"preview", post.preview}, {"score", post.score}, {"subreddit", post.subreddit}, {"title", post.title},
            {"url", post.url}};
}

Result<std::vector<RedditPost>> reddit_posts_from_json(const nlohmann::json& doc) {
    using Out = std::vector<RedditPost>;
    const nlohmann::json* children = nullptr;
    if (doc.is_object())
        if (auto data = doc.find("data"); data != doc.end() && data->is_object())
            if (auto c = data->find("children"); c != data->end() && c->is_array()) children = &*c;
    if (children == nullptr) return Result<Out>::fail("Reddit: data.children missing");
    const std::string origin = "https://" + web_settings().reddit_site_origin;
    Out posts;
    for (const auto& child : *children) {
        // Stands in for a child without a "data" object, so the lookups below need no null check
        // and the post gets empty strings and score 0.
        static const nlohmann::json empty = nlohmann::json::object();
        const nlohmann::json* data = &empty;
        if (child.is_object())
            if (auto d = child.find("data"); d != child.end() && d->is_object()) data = &*d;
        auto str = [&](const char* key) {
            auto it = data->find(key);
            return it != data->end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        RedditPost post;
        post.title = str("title");
        post.subreddit = str("subreddit_name_prefixed");
        // Without a permalink the URL is just the site's origin.
        post.url = origin + str("permalink");
        post.preview = first_chars(str("selftext"), 200);
        // The parser stores 5 as unsigned and -3 as signed, hence the two branches. An unsigned
        // value too large for int64_t becomes 0, as does a missing or fractional score.
        if (auto s = data->find("score"); s != data->end() && s->is_number_integer()) {
            if (s->is_number_unsigned()) {
                auto v = s->get<std::uint64_t>();
                post.score = v > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(v);
            } else {
                post.score = s->get<std::int64_t>();
            }
        }
        posts.push_back(std::move(post));
    }
    return posts;
}

Result<std::vector<RedditPost>> search_reddit(std::string_view query, std::uint64_t count) {
    using Out = std::vector<RedditPost>;
    base::HttpRequest request;
    request.user_agent = "ZEVO-OS/8.0 (ombral AI; reddit search)";
    request.timeout = std::chrono::seconds(6);
    request.connect_timeout = std::chrono::seconds(6);
    request.url = web_settings().reddit_base + "/search.json?q=" + percent_encode_all(query) +
                  "&limit=" + std::to_string(std::min<std::uint64_t>(count, 10)) + "&sort=relevance";
    auto sent = send_capped(std::move(request));
    if (!sent) return Result<Out>::fail(sent.error());
    if (sent->status < 200 || sent->status > 299) return Result<Out>::fail("Reddit API HTTP " + status_line(sent->status));
    auto doc = nlohmann::json::parse(sent->body, nullptr, false);
    if (doc.is_discarded()) return Result<Out>::fail("error decoding response body: expected JSON");
    auto posts = reddit_posts_from_json(doc);
    if (!posts) return posts;
    record_reddit();
    return posts;
}

}  // namespace zevo::web
