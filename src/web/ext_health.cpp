/*
 * Keeps one timestamp per outside source and reports them together as JSON, each cell being
 * written and read independently of the others.
 */
#include "web/ext_health.hpp"

#include "base/time_fmt.hpp"

namespace zevo::web {

std::atomic<std::uint64_t> LAST_DUCKDUCKGO_MS{0};
std::atomic<std::uint64_t> LAST_GITHUB_MS{0};
std::atomic<std::uint64_t> LAST_REDDIT_MS{0};
std::atomic<std::uint64_t> LAST_WIKIPEDIA_MS{0};

namespace {
void stamp(std::atomic<std::uint64_t>& cell) {
    std::int64_t ms = base::unix_millis();
    // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned value.
    cell.store(ms < 0 ? 0 : static_cast<std::uint64_t>(ms), std::memory_order_relaxed);
}
}  // namespace

void record_duckduckgo() { stamp(LAST_DUCKDUCKGO_MS); }
void record_github() { stamp(LAST_GITHUB_MS); }
void record_reddit() { stamp(LAST_REDDIT_MS); }
void record_wikipedia() { stamp(LAST_WIKIPEDIA_MS); }

nlohmann::json health_json() {
    nlohmann::json j = nlohmann::json::object();
    // Relaxed loads suffice because the four values need not form one consistent snapshot.
    j["duckduckgo"] = LAST_DUCKDUCKGO_MS.load(std::memory_order_relaxed);
    j["github"] = LAST_GITHUB_MS.load(std::memory_order_relaxed);
    j["reddit"] = LAST_REDDIT_MS.load(std::memory_order_relaxed);
    j["wikipedia"] = LAST_WIKIPEDIA_MS.load(std::memory_order_relaxed);
    return j;
}

}  // namespace zevo::web
