#pragma once
// Commands of the swarm node: peers, shards, topics and published messages,
// through the swarm command channel, and the swarm reads that the telemetry
// routes share with them.
//
// No request waits for ever: queries give up after kSwarmQueryLimit, the
// provider lookup after kProviderLookupLimit, fetches and publishes after
// kSwarmPublishLimit; a time-out reads as a dropped reply with "timed out".
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "commander/cognitive_router.hpp"
#include "commands/rows.hpp"
#include "swarm/commands.hpp"

namespace zevo::commands {

inline constexpr std::chrono::milliseconds kSwarmQueryLimit{10'000};
inline constexpr std::chrono::milliseconds kProviderLookupLimit{75'000};
inline constexpr std::chrono::milliseconds kSwarmPublishLimit{30'000};

struct SwarmRequestLimits {
    std::chrono::milliseconds query = kSwarmQueryLimit;
    std::chrono::milliseconds provider_lookup = kProviderLookupLimit;
    std::chrono::milliseconds publish = kSwarmPublishLimit;
};
// The limits the rows use (tests shorten them; {} restores the defaults).
void set_swarm_request_limits(SwarmRequestLimits limits);
SwarmRequestLimits swarm_request_limits();

// The peer ids in the hash table's buckets, as the engine lists them.
// Failures: "Get routing table failed: {}" (the engine is gone),
// "Channel response error: {}" (no answer), or the engine's own text.
Result<std::vector<std::string>> get_routing_table_raw(const swarm::SwarmSender& tx,
                                                       std::chrono::milliseconds limit = kSwarmQueryLimit);

// The ids of the connected peers; empty when the engine is gone or does not answer.
std::vector<std::string> connected_peers_or_empty(const swarm::SwarmSender& tx,
                                                  std::chrono::milliseconds limit = kSwarmQueryLimit);

// The cognitive status from the connected peers, the local weight files and
// the local model's download progress; never fails.
commander::CognitiveStatusSnapshot collect_cognitive_status(const swarm::SwarmSender& tx,
                                                            std::chrono::milliseconds limit = kSwarmQueryLimit);

// Hands an address to the engine (no answer is awaited):
// "Bootstrap initiated for: {}", or "Bootstrap command failed: {}".
Result<std::string> connect_external_peer(const swarm::SwarmSender& tx, const std::string& multiaddr);

// Publishes raw bytes on a topic. A topic over kMaxInferenceTopicBytes is
// refused before anything is sent. Failures: "Inference publish command
// failed: {}", "Channel response error: {}", or the engine's own text.
inline constexpr std::size_t kMaxInferenceTopicBytes = 1024;
Status publish_inference_data(const swarm::SwarmSender& tx, std::string topic, std::vector<std::uint8_t> payload);

// The providers the hash table names for a shard ("swarm channel closed: {}",
// "swarm reply dropped: {}" or the engine's text).
Result<std::vector<std::string>> find_shard_providers(const swarm::SwarmSender& tx, const std::string& model,
                                                      std::uint32_t shard_id, std::chrono::milliseconds limit);

// The local weight file names, or none when they cannot be listed.
std::vector<std::string> local_weight_names();

const std::vector<Row>& p2p_rows();

}  // namespace zevo::commands
