#include "commands/model_cmd.hpp"

#include "core/ipc_table.hpp"
#include "models/local_engine.hpp"
#include "models/model_fetcher.hpp"

namespace zevo::commands {

nlohmann::ordered_json get_l0_download_status() { return models::to_json(models::poll_status()); }

std::uint32_t get_qwen_download_progress() { return models::QWEN_DOWNLOAD_PROGRESS.load(std::memory_order_relaxed); }

Result<nlohmann::ordered_json> start_l0_model_download() {
    auto st = models::ensure_qwen_downloaded_quant(models::Quantization::Q4KM);
    if (!st) return Result<nlohmann::ordered_json>::fail(st.error());
    models::spawn_load_when_ready();
    return models::to_json(models::poll_status());
}

nlohmann::ordered_json get_l0_engine_status() { return models::to_json(models::status()); }

void install_local_chat_engine() {
    core::LocalChatEngine engine;
    engine.is_loaded = [] { return models::is_loaded(); };
    engine.ensure_loaded = [] { return models::ensure_loaded(); };
    engine.generate_chat = [](const std::string& system, const std::string& user, std::uint64_t limit,
                              float temperature) {
        return models::generate_chat(system, user, static_cast<std::size_t>(limit), temperature);
    };
    core::set_local_chat_engine(std::move(engine));
}

}  // namespace zevo::commands
