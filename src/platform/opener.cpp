/*
 * Checks a web address and hands it to the system's opener as a detached process. Success means
 * that the opener was started, not that a page was shown.
 */
#include "platform/opener.hpp"

#include <algorithm>
#include <cctype>

#include "base/process.hpp"

namespace zevo::platform {

bool is_openable_url(std::string_view url) {
    std::string lowered(url.substr(0, 8));
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::size_t rest = 0;
    if (lowered.rfind("http://", 0) == 0)
        rest = 7;
    else if (lowered.rfind("https://", 0) == 0)
        rest = 8;
    else
        return false;
    if (url.size() <= rest || url[rest] == '/' || url.size() > kMaxOpenableUrlBytes) return false;  // no host
    // Bytes above 0x7f pass; taken as plain signed chars they could compare below 0x20 and be
    // refused.
    return std::none_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

Status open_url(std::string_view url) {
    if (!is_openable_url(url)) return Status::fail("only http and https addresses are opened: " + std::string(url));
#ifdef __APPLE__
    const std::string fallback = "open";
#else
    const std::string fallback = "xdg-open";
#endif
    base::ProcessSpec spec;
    // The address starts with http(s):// so it cannot be read as an option;
    // xdg-open itself refuses a "--" separator.
    spec.argv = {fallback, std::string(url)};
    auto pid = base::spawn_detached(spec);
    if (!pid) return Status::fail("Failed to open browser: " + pid.error());
    return Status::success();
}

}  // namespace zevo::platform
