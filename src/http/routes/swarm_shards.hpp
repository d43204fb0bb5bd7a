#pragma once
// Swarm catalog routes: adding and removing catalog models (admin), the
// catalog, this node's assignment and held parts, the download worker and
// its status, and the held-part bytes other nodes fetch.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"

namespace zevo::http {

Answer route_swarm_model_add(const Request& req);
Answer route_swarm_model_remove(const Request& req);
Answer route_swarm_catalog(const Request& req);
Answer route_swarm_assignment(const Request& req);
Answer route_swarm_download_start(const Request& req);
Answer route_swarm_held(const Request& req);
Answer route_swarm_download_status(const Request& req);
Answer route_swarm_shard(const Request& req);  // GET /api/swarm/shard/{model}/{file}

// The part count of a query: the leading digits after its first "n=", else 1.
std::uint64_t query_part_count(std::string_view query);
// How long the manifest tool of model/add may run before its process group
// is killed (10 minutes; tests shorten it).
void set_shard_tool_limit(std::chrono::milliseconds limit);

// Shard answers being sent at most at once; more are answered 503.
inline constexpr int kMaxShardAnswers = 8;

}  // namespace zevo::http
