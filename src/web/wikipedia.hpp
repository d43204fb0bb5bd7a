#pragma once
// A small client of the encyclopedia's REST API in any language edition:
// title search and article summary. Blocking.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http_client.hpp"
#include "base/result.hpp"

namespace zevo::web::wikipedia {

struct WikiSearchResult {
    std::string title;
    std::string url;
    std::optional<std::string> description;
};

struct WikiSummary {
    std::string title;
    std::string extract;
    std::string content_url;
    std::optional<std::string> display_title;
    std::optional<std::string> description;
    std::optional<std::string> thumbnail_url;
};

// {"description","title","url"} (sorted keys; a missing description is null).
nlohmann::json to_json(const WikiSearchResult& r);
// {"content_url","description","display_title","extract","thumbnail_url","title"}.
nlohmann::json to_json(const WikiSummary& s);

// The request template of every lookup: User-Agent with the contact, 10 s.
Result<base::HttpRequest> http_client();

// lang: absent means "en"; count: absent means 5, at most 20 are asked for.
Result<std::vector<WikiSearchResult>> search(std::string_view query, std::optional<std::string> lang,
                                             std::optional<std::uint64_t> count);
Result<WikiSummary> summary(std::string_view title, std::optional<std::string> lang);

}  // namespace zevo::web::wikipedia
