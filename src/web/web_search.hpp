#pragma once
// The HTML web search: DuckDuckGo's HTML result page turned into search hits.
// Blocking: call it from a task of the async runtime or the blocking pool.
#include <cstddef>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "web/url_safety.hpp"

namespace zevo::web {

// The first `max` usable results of the page, in page order; stamps the
// search's last-success time on every readable answer.
Result<std::vector<SearchHit>> duckduckgo_search(std::string_view query, std::size_t max);

// Reads the hits out of a result page (the part of the search after the fetch).
Result<std::vector<SearchHit>> parse_duckduckgo_page(std::string_view html, std::size_t max);

}  // namespace zevo::web
