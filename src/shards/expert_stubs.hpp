#pragma once
// The expert-model stub manifests: four large models cut into equal-sized
// weight shards, with the role of every shard, the expert it serves and which
// classes of node may hold it. They are built once from MODEL_SPECS and kept
// for the whole run; lookups afterwards are lock-free reads.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zevo::shards {

struct TierFilter {
    bool bronze = false;
    bool silver = false;
    bool gold = false;
    bool vip = false;
    bool operator==(const TierFilter&) const = default;
};

enum class ShardRole { Routing, Lexical, Expert, Embedding };

struct ModelSpec {
    std::string_view model;
    std::string_view version;
    std::uint64_t shard_size_bytes;
    std::uint32_t total_shards;
    std::uint32_t routing_shards;
    std::uint32_t lexical_shards;
    std::uint16_t experts;
    TierFilter expert_tiers;
};

inline constexpr std::uint64_t kStubShardSize = 209'715'200;  // 200 MiB
inline constexpr std::array<ModelSpec, 4> MODEL_SPECS{{
    {"deepseek-v4", "stub-2026.05", kStubShardSize, 2000, 8, 8, 256, {false, true, true, true}},
    {"qwen25-vl-7b", "stub-2026.05", kStubShardSize, 35, 0, 0, 0, {false, false, true, true}},
    {"flux1-dev", "stub-2026.05", kStubShardSize, 120, 0, 0, 0, {false, false, false, true}},
    {"hunyuan-video", "stub-2026.05", kStubShardSize, 130, 0, 0, 0, {false, false, false, true}},
}};

struct ShardEntry {
    std::uint32_t shard_id = 0;
    ShardRole role = ShardRole::Expert;
    std::optional<std::uint16_t> expert_id;
    std::string sha256;  // names the shard (digest of its file name), not its content
    std::uint64_t size_bytes = 0;
    TierFilter tier_filter;
};

struct ShardManifest {
    std::string model;
    std::string version;
    std::uint32_t total_shards = 0;
    std::uint64_t shard_size_bytes = 0;
    std::uint16_t experts_total = 0;
    std::vector<ShardEntry> shards;
};

struct ManifestSummary {
    std::string model;
    std::string version;
    std::uint32_t total_shards = 0;
    std::uint64_t shard_size_bytes = 0;
    std::uint16_t experts_total = 0;
    std::uint32_t routing_shards = 0;
    std::uint32_t lexical_shards = 0;
    std::uint32_t expert_shards = 0;
    TierFilter tier_filter;
};

// "routing", "lexical", "expert", "embedding".
std::string_view role_name(ShardRole role);

// The registered manifest of this exact model name (case-sensitive), or null.
// The pointer stays valid for the whole run; the first call builds all four.
const ShardManifest* manifest_for(std::string_view model);
ShardManifest build_stub_manifest(const ModelSpec& spec);

// "{model}-shard-{id:04}.safetensors".
std::string shard_file_name_for(std::string_view model, std::uint32_t shard_id);
// The same for "deepseek-v4".
std::string shard_file_name(std::uint32_t shard_id);
// The shard id a weight file name carries for this model (ASCII case ignored,
// ".safetensors" optional, an optional "+" and decimal digits fitting 32 bits).
std::optional<std::uint32_t> parse_shard_id_for(std::string_view model, std::string_view file_name);

// The 33 bytes a node writes as the content of a stub shard it holds.
inline constexpr std::string_view kPlaceholderWeight = "ZEVO_SECURE_TENSOR_WEIGHT_PAYLOAD";
// The SHA-256 (lower-case hex) that the content of this shard must have: for
// the stub manifests, the digest of the placeholder bytes. Nothing for an
// unknown model or a shard id outside the manifest.
std::optional<std::string> content_digest_for(std::string_view model, std::uint32_t shard_id);

ManifestSummary summarize(const ShardManifest& manifest);
std::optional<ManifestSummary> summary_for(std::string_view model);
// The summaries of every model of MODEL_SPECS, in table order.
std::vector<ManifestSummary> all_summaries();

nlohmann::ordered_json to_json(const TierFilter& filter);
nlohmann::ordered_json to_json(const ShardEntry& entry);
nlohmann::ordered_json to_json(const ManifestSummary& summary);

}  // namespace zevo::shards
