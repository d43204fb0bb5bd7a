#include "swarm/shard_transport.hpp"

#include <algorithm>

#include "shards/expert_stubs.hpp"

namespace zevo::swarm {

Result<std::string> SwarmShardTransport::fetch_shard(const std::string& peer_id, std::uint32_t shard_id) {
    using R = Result<std::string>;
    auto answer = request(tx_, kFetchShardKind,
                          nlohmann::json{{"peer_id", peer_id}, {"model", model_}, {"shard_id", shard_id}}, timeout_);
    if (!answer) return R::fail(answer.error());
    if (!answer->is_binary()) return R::fail("shard fetch failed: the engine answered " + std::string(answer->type_name()));
    const auto& bytes = answer->get_binary();
    std::uint64_t limit = shards::kMaxShardAnswerBytes;
    if (const shards::ShardManifest* m = shards::manifest_for(model_); m && shard_id < m->shards.size())
        limit = std::min(limit, m->shards[shard_id].size_bytes);
    if (bytes.size() > limit)
        return R::fail("shard fetch failed: answer of " + std::to_string(bytes.size()) + " bytes is over the " +
                       std::to_string(limit) + "-byte limit");
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace zevo::swarm
