/*
 * Picks the folders to look under and lists the directories directly inside them. A list set for
 * the process wins over the environment setting, which wins over the platform defaults. The choice
 * is made anew at each call, so a change shows in the next listing.
 */
#include "platform/volumes.hpp"

#include <mutex>
#include <string>

#include "base/env.hpp"

namespace zevo::platform {

namespace {
std::mutex g_mutex;
std::optional<std::vector<fs::path>> g_override;

std::vector<fs::path> default_roots() {
#if defined(__APPLE__)
    return {"/Volumes"};
#else
    std::vector<fs::path> roots;
    if (auto user = env::get("USER"); user && !user->empty()) {
        roots.push_back(fs::path("/media") / *user);
        roots.push_back(fs::path("/run/media") / *user);
    }
    roots.push_back("/mnt");
    return roots;
#endif
}
}  // namespace

void set_volume_roots(std::optional<std::vector<fs::path>> roots) {
    std::lock_guard lock(g_mutex);
    g_override = std::move(roots);
}

std::vector<fs::path> volume_roots() {
    {
        std::lock_guard lock(g_mutex);
        if (g_override) return *g_override;
    }
    if (auto setting = env::get("ZEVO_VOLUME_ROOTS")) {
        std::vector<fs::path> roots;
        std::size_t start = 0;
        // Each pass takes one piece up to the next ':' and drops it when empty: "/a::/b" gives
        // "/a" and "/b". A value of only colons gives no roots, not the defaults.
        while (start <= setting->size()) {
            std::size_t end = setting->find(':', start);
            if (end == std::string::npos) end = setting->size();
            if (end > start) roots.emplace_back(setting->substr(start, end - start));
            start = end + 1;
        }
        return roots;
    }
    return default_roots();
}

std::vector<fs::path> mounted_volumes() {
    std::vector<fs::path> volumes;
    for (const auto& root : volume_roots()) {
        std::error_code ec;
        fs::directory_iterator it(root, ec), end;
        if (ec) continue;
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            std::error_code type_ec;
            // Follows symbolic links, so a link to a folder counts.
            if (it->is_directory(type_ec)) volumes.push_back(it->path());
        }
    }
    return volumes;
}

}  // namespace zevo::platform
