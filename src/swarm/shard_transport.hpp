#pragma once
// The shard transport over the swarm engine: each fetch is one FetchShard
// request on the engine's command channel, answered with the shard's bytes
// (a JSON binary value) or the engine's failure text.
#include <chrono>
#include <string>

#include "shards/weights.hpp"
#include "swarm/commands.hpp"

namespace zevo::swarm {

class SwarmShardTransport : public shards::ShardTransport {
public:
    SwarmShardTransport(std::string model, SwarmSender tx,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30))
        : model_(std::move(model)), tx_(std::move(tx)), timeout_(timeout) {}

    // Fails with "swarm channel closed: …" / "swarm reply dropped: …" when the
    // engine cannot be reached, with its own text when it answers a failure, and
    // refuses an answer larger than the shard may be.
    Result<std::string> fetch_shard(const std::string& peer_id, std::uint32_t shard_id) override;

private:
    std::string model_;
    SwarmSender tx_;
    std::chrono::milliseconds timeout_;
};

}  // namespace zevo::swarm
