/*
 * Turns search words into an address and opens it in the browser. play_youtube_music checks the
 * length first, then fetches the results page and takes the first video id from its text. When the
 * search fails or yields no id, the results address itself is opened. Both searches and media
 * links pass through open_in_browser, which refuses what platform::is_openable_url rejects.
 */
#include "media/music.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/http_client.hpp"
#include "base/utf8.hpp"
#include "platform/opener.hpp"

namespace zevo::media {

namespace {
constexpr std::size_t kMaxPageBytes = 5u << 20;
constexpr std::chrono::seconds kSearchLimit{4};

Status open_in_browser(std::string_view url) {
    if (!platform::is_openable_url(url))
        return Status::fail("Failed to open browser: only http and https addresses are opened");
    return platform::open_url(url);
}
}  // namespace

std::string video_site_base() {
    auto v = env::get("ZEVO_VIDEO_SITE_URL");
    // An empty setting counts as unset. Slashes at the end are dropped because the callers append
    // paths that begin with one.
    std::string base = v && !v->empty() ? *v : "https://www.youtube.com";
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::string results_url(std::string_view words) {
    return video_site_base() + "/results?" + base::form_encode({{"search_query", std::string(words)}});
}

std::optional<std::string> first_video_id(std::string_view page) {
    const auto at = page.find("/watch?v=");
    if (at == std::string_view::npos) return std::nullopt;
    // Skips the 9 bytes of "/watch?v=". From "/watch?v=abc-DEF_123&t=5" the id is "abc-DEF_123".
    const auto rest = page.substr(at + 9);
    if (rest.size() < 11) return std::nullopt;
    const auto id = rest.substr(0, 11);
    // Eleven bytes that end inside a character are no id.
    if (!base::is_valid_utf8(id)) return std::nullopt;
    // U8_NEXT moves i past each character, so the loop has no step of its own. Letters and digits
    // are judged by Unicode, so "é" passes too; the length of 11 is in bytes.
    for (std::size_t i = 0; i < id.size();) {
        UChar32 c = 0;
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(id.data()), i, static_cast<std::int32_t>(id.size()), c);
        const bool ok = c == '-' || c == '_' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
                        u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
        if (!ok) return std::nullopt;
    }
    return std::string(id);
}

std::string youtube_url_for(std::string_view words, std::chrono::milliseconds limit) {
    const std::string fallback = results_url(words);
    base::HttpRequest req;
    req.url = fallback;
    req.timeout = limit;
    req.connect_timeout = limit;
    req.max_body_bytes = kMaxPageBytes;
    auto res = base::http_request(req);
    if (!res) return fallback;
    auto id = first_video_id(res->body);
    if (!id) return fallback;
    return video_site_base() + "/watch?v=" + *id;
}

Status check_music_query(std::string_view words) {
    // Encoding never shortens the words: a long text needs no encoding to be refused.
    if (words.size() > platform::kMaxOpenableUrlBytes || results_url(words).size() > platform::kMaxOpenableUrlBytes)
        return Status::fail(fmt::format(
            "Failed to open browser: the search text is too long (its address would be over {} bytes)",
            platform::kMaxOpenableUrlBytes));
    return Status::success();
}

Status play_youtube_music(std::string_view words) {
    if (auto st = check_music_query(words); !st) return st;
    return open_in_browser(youtube_url_for(words, kSearchLimit));
}

Status open_media_url(std::string_view url) { return open_in_browser(url); }

}  // namespace zevo::media
