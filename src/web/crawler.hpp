#pragma once
// The page scrape: one caller-given URL, checked by the URL-safety rule on
// every hop, turned into at most 3,000 bytes of visible text.
//
// Blocking: call it from a task of the async runtime or the blocking pool.
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/http_client.hpp"

namespace zevo::web {

inline constexpr const char* SCRAPE_USER_AGENT = "Mozilla/5.0 ZEVO-OS/7.0 (compatible; autonomous-agent)";
inline constexpr std::size_t SCRAPE_TEXT_LIMIT = 3000;

// Fetches the URL (GET, 8 s for the whole chain, at most four redirects) and
// returns the visible text of its body, cut on a character boundary.
// Every hop's host is resolved, checked and pinned, so the address that was
// checked is the address connected to.
Result<std::string> scrape_first_url(std::string_view url);

// Sends a request with the body cap of the settings applied (when the request sets none).
Result<base::HttpResponse> send_capped(base::HttpRequest request);

}  // namespace zevo::web
