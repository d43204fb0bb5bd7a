#pragma once
// Last-success times of the outside sources, in Unix milliseconds (0: no
// success since start). Lock-free cells; the last writer wins.
#include <atomic>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace zevo::web {

extern std::atomic<std::uint64_t> LAST_DUCKDUCKGO_MS;
extern std::atomic<std::uint64_t> LAST_GITHUB_MS;
extern std::atomic<std::uint64_t> LAST_REDDIT_MS;
extern std::atomic<std::uint64_t> LAST_WIKIPEDIA_MS;

void record_duckduckgo();
void record_github();
void record_reddit();
void record_wikipedia();

// {"duckduckgo": ms, "github": ms, "reddit": ms, "wikipedia": ms}
nlohmann::json health_json();

}  // namespace zevo::web
