#pragma once
// IPC commands of the web search, encyclopedia and Reddit lookups. Each is a
// plain blocking function; the IPC table decodes the camelCase arguments,
// runs the call as one task and passes the JSON value (or the error text) on.
//
//   command               arguments (JSON keys)                              result
//   debug_web_search      query: string                                      [SearchHit] (at most 5)
//   wikipedia_search      query: string, lang?: string|null, count?: u64|null [{"description","title","url"}]
//   wikipedia_summary     title: string, lang?: string|null                  {"content_url","description","display_title","extract","thumbnail_url","title"}
//   search_reddit_posts   query: string, count?: u64|null                    [{"preview","score","subreddit","title","url"}]
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "commands/rows.hpp"

namespace zevo::commands {

Result<nlohmann::ordered_json> debug_web_search(const std::string& query);
Result<nlohmann::json> wikipedia_search(const std::string& query, std::optional<std::string> lang,
                                        std::optional<std::uint64_t> count);
Result<nlohmann::json> wikipedia_summary(const std::string& title, std::optional<std::string> lang);
Result<nlohmann::json> search_reddit_posts(const std::string& query, std::optional<std::uint64_t> count);

const std::vector<Row>& search_rows();

}  // namespace zevo::commands
