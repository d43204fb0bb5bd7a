#pragma once
// Commands of the swarm node: peers, shards, topics and published messages,
// through the swarm command channel, and the swarm reads that the telemetry
// routes share with them.
//
// No request waits for ever: queries give up after kSwarmQueryLimit, the
// provider lookup after kProviderLookupLimit, fetches and publishes after
// kSwarmPublishLimit; a time-out reads as a dropped reply with "timed out".
#include <chrono>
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

// The local weight file names, or none when they cannot be listed.
std::vector<std::string> local_weight_names();

const std::vector<Row>& p2p_rows();

}  // namespace zevo::commands
