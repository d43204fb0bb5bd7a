/*
 * Sends one shard request to the engine, checks the reply's size against the tightest known limit
 * and returns the bytes as a string.
 */
#include "swarm/shard_transport.hpp"

#include <algorithm>

#include "shards/expert_stubs.hpp"

namespace zevo::swarm {

Result<std::string> SwarmShardTransport::fetch_shard(const std::string& peer_id, std::uint32_t shard_id) {
    using R = Result<std::string>;
    auto answer = swarm::fetch_shard(tx_, peer_id, model_, shard_id, timeout_).result();
    if (!answer) return R::fail(answer.error());
    const Bytes& bytes = *answer;
    std::uint64_t limit = shards::kMaxShardAnswerBytes;
    // The manifest can only lower the general limit. An unlisted model or shard id keeps it, and
    // an answer exactly at the limit passes.
    if (const shards::ShardManifest* m = shards::manifest_for(model_); m && shard_id < m->shards.size())
        limit = std::min(limit, m->shards[shard_id].size_bytes);
    if (bytes.size() > limit)
        return R::fail("shard fetch failed: answer of " + std::to_string(bytes.size()) + " bytes is over the " +
                       std::to_string(limit) + "-byte limit");
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace zevo::swarm
