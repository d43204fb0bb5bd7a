#pragma once
// The cognitive tier: how much collective intelligence the node can draw on
// now (L0 local, L1 edge swarm, L2 collective swarm, L3 the expert-model
// collective), from the connected peers, the expert shards held locally and
// the small local model, with the short badge texts the window shows.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zevo::commander {

enum class CognitiveTier { L0 = 0, L1 = 1, L2 = 2, L3 = 3 };

std::string_view tier_name(CognitiveTier tier);

inline constexpr std::string_view EXPERT_MODEL_ID = "deepseek-v4";
inline constexpr std::string_view QWEN_WEIGHT_FILE = "qwen3.6-35b-moe.safetensors";

struct CognitiveStatusSnapshot {
    std::uint64_t peers_count = 0;
    std::uint64_t v4_shards_loaded = 0;
    std::uint32_t v4_shards_total = 0;
    bool has_qwen = false;
    std::uint32_t qwen_download_progress = 0;
    std::string tier_code;
    std::string engine_short;
    std::string model_short;
    std::string ai_badge_short;
    std::string swarm_resonance;
    std::string inference_backend;
};

// Keys in declared order (the command result); inside a JSON map the
// caller's sorted json puts them in sorted order.
nlohmann::ordered_json to_json(const CognitiveStatusSnapshot& snapshot);

// Distinct shard ids of the expert model among the weight file names.
std::uint64_t count_v4_expert_shards(const std::vector<std::string>& weight_names);

CognitiveStatusSnapshot build_cognitive_status(std::uint64_t peers, const std::vector<std::string>& weight_names,
                                               std::uint32_t qwen_download_progress);

}  // namespace zevo::commander
