#pragma once
// Keyword search over Reddit posts through its public JSON search. Blocking.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace zevo::web {

struct RedditPost {
    std::string title;
    std::string subreddit;
    std::string url;
    std::string preview;  // the first 200 characters of the post's text
    std::int64_t score = 0;
};

// {"preview","score","subreddit","title","url"}.
nlohmann::json to_json(const RedditPost& post);

// At most 10 posts are asked for; stamps Reddit's health time on success.
Result<std::vector<RedditPost>> search_reddit(std::string_view query, std::uint64_t count);

// Reads the posts out of a search answer.
Result<std::vector<RedditPost>> reddit_posts_from_json(const nlohmann::json& doc);

}  // namespace zevo::web
