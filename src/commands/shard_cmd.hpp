#pragma once
// Commands of model shards and signed artefacts: manifests, local weights, VIP credentials.
//
//   get_opt_in_model_specs()             -> {"models": [...], "total_vram_gb": T} (sorted keys)
//   get_vram_allocation_status(modelId)  -> {"deepseek_reserve_gb", "model_id", "model_label",
//                                            "required_gb", "result", "total_vram_gb"}
//       error: "Bilinmeyen model: {modelId}"
// The graphics memory comes from the shards' GPU probe (shards::set_gpu_probe).
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "commands/rows.hpp"

namespace zevo::commands {

// Graphics memory kept for the base model; not available to opt-in models.
inline constexpr std::uint32_t kBaseReserveGb = 2;

nlohmann::json opt_in_model_specs(std::uint32_t total_vram_gb);
Result<nlohmann::json> vram_allocation_status(const std::string& model_id, std::uint32_t total_vram_gb);

const std::vector<Row>& shard_rows();

}  // namespace zevo::commands
