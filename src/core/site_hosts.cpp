/*
 * Yields the web addresses of two outside page resources, each taken from an environment variable
 * when that is set and non-empty, else from a built-in default.
 */
#include "core/site_hosts.hpp"

#include "base/env.hpp"

namespace zevo::core {

namespace {
std::string setting(const char* name, const char* fallback) {
    auto value = env::get(name);
    std::string out = value && !value->empty() ? *value : fallback;
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}
}  // namespace

std::string css_cdn_url() { return setting("ZEVO_CSS_CDN_URL", "https://cdn.tailwindcss.com"); }

std::string css_cdn_origin() {
    const std::string url = css_cdn_url();
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    // Searching from scheme + 3 passes the two slashes of "://", so the cut falls at the first
    // path, query or fragment sign.
    const auto path = url.find_first_of("/?#", scheme + 3);
    return path == std::string::npos ? url : url.substr(0, path);
}

std::string photo_placeholder_url() { return setting("ZEVO_PHOTO_PLACEHOLDER_URL", "https://picsum.photos"); }

}  // namespace zevo::core
