#include "commands/model_cmd.hpp"

#include "models/model_fetcher.hpp"

namespace zevo::commands {

nlohmann::ordered_json get_l0_download_status() { return models::to_json(models::poll_status()); }

std::uint32_t get_qwen_download_progress() { return models::QWEN_DOWNLOAD_PROGRESS.load(std::memory_order_relaxed); }

Result<nlohmann::ordered_json> start_l0_model_download() {
    auto st = models::ensure_qwen_downloaded_quant(models::Quantization::Q4KM);
    if (!st) return Result<nlohmann::ordered_json>::fail(st.error());
    return models::to_json(models::poll_status());
}

}  // namespace zevo::commands
