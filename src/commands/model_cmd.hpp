#pragma once
// IPC commands of model access. Plain functions; the IPC table registers them
// under these names (camelCase argument keys in brackets):
//
//   get_l0_download_status      sync   ()                         → DownloadStatus JSON
//   get_qwen_download_progress  sync   ()                         → u32
//   get_l0_engine_status        sync   ()                         → {loaded, model_path, backend, model_id}
//   start_l0_model_download     async  ()                         → DownloadStatus JSON, or error text
//       blocking: run it on the blocking pool. On success it starts the
//       automatic load of the in-process model (spawn_load_when_ready).
//
// local_chat lives in the IPC table; install_local_chat_engine() hands it the
// in-process engine (call once at start-up).
#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace zevo::commands {

nlohmann::ordered_json get_l0_download_status();
std::uint32_t get_qwen_download_progress();
Result<nlohmann::ordered_json> start_l0_model_download();
nlohmann::ordered_json get_l0_engine_status();
void install_local_chat_engine();

}  // namespace zevo::commands
