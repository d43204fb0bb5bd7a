#pragma once
// IPC commands of model access. Plain functions; the IPC table registers them
// under these names (camelCase argument keys in brackets):
//
//   get_l0_download_status      sync   ()                         → DownloadStatus JSON
//   get_qwen_download_progress  sync   ()                         → u32
//   start_l0_model_download     async  ()                         → DownloadStatus JSON, or error text
//       blocking: run it on the blocking pool.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace zevo::commands {

nlohmann::ordered_json get_l0_download_status();
std::uint32_t get_qwen_download_progress();
Result<nlohmann::ordered_json> start_l0_model_download();

}  // namespace zevo::commands
