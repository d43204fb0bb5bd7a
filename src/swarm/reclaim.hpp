#pragma once
// Reclaiming a shard of the expert model from the swarm: the candidates come
// from the hash table's providers (else the heartbeat hosts); the bytes come
// from a shard transport, are checked against the shard's content digest and
// only then stored (staged beside the weights folder and renamed into it).
//
// This node's own peer id is never a candidate. After a transport failure or
// a digest mismatch the next candidate (in pick_peer order) is tried, at most
// kMaxReclaimCandidates in all; the error then names the last failure.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "shards/weights.hpp"
#include "swarm/commands.hpp"

namespace zevo::swarm {

inline constexpr std::string_view kReclaimModel = "deepseek-v4";
inline constexpr std::size_t kMaxReclaimCandidates = 3;

struct ReclaimReport {
    std::uint32_t shard_id = 0;
    std::string source_peer;
    std::uint64_t bytes_written = 0;
    bool verified = true;
};
// {"shard_id","source_peer","bytes_written","verified"} in that order.
nlohmann::ordered_json to_json(const ReclaimReport& report);

// Stage 1: the providers the hash table names for the shard, or when there
// are none the peers whose heartbeat lists it. Channel failures read
// "swarm channel closed: {}" / "swarm reply dropped: {}".
Result<std::vector<std::string>> gather_shard_candidates(const SwarmSender& tx, std::string_view model,
                                                         std::uint32_t shard_id,
                                                         std::chrono::milliseconds lookup_limit,
                                                         std::chrono::milliseconds hosts_limit);

namespace magnet_reclaim {

using Outcome = std::variant<ReclaimReport, shards::ReclaimError>;

// Stage 2 into `dir` through any transport.
Outcome reclaim_shard_to(shards::ShardTransport& transport, const std::filesystem::path& dir, std::uint32_t shard_id,
                         std::vector<std::string> candidates, const std::optional<std::string>& local_peer_id);
// The same into the node's weights folder.
Outcome reclaim_shard(shards::ShardTransport& transport, std::uint32_t shard_id, std::vector<std::string> candidates,
                      const std::optional<std::string>& local_peer_id);

}  // namespace magnet_reclaim
}  // namespace zevo::swarm
