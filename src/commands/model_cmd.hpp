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
// local_chat reaches the in-process engine through a seam;
// install_local_chat_engine() hands it the real one (call once at start-up).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "commands/rows.hpp"

namespace zevo::commands {

nlohmann::ordered_json get_l0_download_status();
std::uint32_t get_qwen_download_progress();
Result<nlohmann::ordered_json> start_l0_model_download();
nlohmann::ordered_json get_l0_engine_status();
void install_local_chat_engine();

// The in-process model as local_chat sees it.
struct LocalChatEngine {
    std::function<bool()> is_loaded;
    std::function<Status()> ensure_loaded;
    std::function<Result<std::string>(const std::string& system, const std::string& user,
                                      std::uint64_t max_new_tokens, float temperature)>
        generate_chat;
};
void set_local_chat_engine(LocalChatEngine engine);
// The system prompt local_chat uses when the page's one is blank.
std::string default_local_chat_system_prompt();
// 512 when absent, else capped at 2048.
std::uint64_t local_chat_token_limit(std::optional<std::uint64_t> requested);

const std::vector<Row>& model_rows();

}  // namespace zevo::commands
