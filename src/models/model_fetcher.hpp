#pragma once
// The small local base model (Qwen2.5-1.5B-Instruct, GGUF): its quantizations,
// the download from the model hub with progress, readiness on disk and the
// version file. The hub origin is the setting ZEVO_MODEL_HUB_URL
// (default https://huggingface.co).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace zevo::models {

enum class Quantization { Q4_0, Q4KM, Q5KM, Q8_0 };

struct QuantInfo {
    std::string id;
    std::string label;
    std::string filename;
    std::string description;
    std::uint32_t approx_mb = 0;
};

struct DownloadStatus {
    std::string state = "idle";
    std::uint32_t progress_pct = 0;
    std::string current_file;
    std::uint64_t downloaded_bytes = 0;
    std::uint64_t total_bytes = 0;
    std::optional<std::string> error;
};

struct ModelVersionInfo {
    std::string version_tag;
    std::string quant;
    std::string downloaded_at;
};

struct UpgradeStatus {
    std::optional<std::string> local_version;
    std::optional<std::string> local_quant;
    std::string latest_version;
    bool upgrade_available = false;
};

extern std::atomic<std::uint32_t> QWEN_DOWNLOAD_PROGRESS;
extern std::atomic<bool> DOWNLOADING;
inline constexpr const char* LATEST_MODEL_VERSION = "qwen2.5-1.5b-v1.0";

const char* quant_id(Quantization q);
const char* quant_variant_name(Quantization q);
const char* quant_filename(Quantization q);
std::uint64_t quant_min_bytes(Quantization q);
std::optional<Quantization> quant_from_id(std::string_view id);

std::string model_hub_origin();
std::filesystem::path model_dir();
std::filesystem::path gguf_path_for(Quantization q);
std::filesystem::path version_file_path();
bool is_model_ready_for(Quantization q);
std::vector<QuantInfo> all_quantizations();
std::vector<std::string> downloaded_quantizations();

void update_status(std::string_view state, std::string_view file, std::uint64_t downloaded, std::uint64_t total,
                   std::optional<std::string> error);
DownloadStatus current_status();
DownloadStatus poll_status();

// Limits and progress of one download.
struct DownloadOptions {
    std::uint64_t max_bytes = 0;  // 0: no cap; a larger body fails the download
    std::chrono::seconds time_limit = std::chrono::hours(6);
    // Bytes so far and the announced total (0 when unknown); unset: the base
    // model's download status (update_status) is updated.
    std::function<void(std::uint64_t done, std::uint64_t total)> on_progress;
};

// Blocking download into dest through "<dest stem>.partial"; checked (length,
// and SHA-256 when expected_sha256 is given), flushed to disk and renamed.
Status download_with_progress(const std::string& url, const std::filesystem::path& dest,
                              std::optional<std::string> expected_sha256, const DownloadOptions& options = {});
// Blocking; one download run per process, others wait for readiness.
Status ensure_qwen_downloaded_quant(Quantization q);
Status ensure_qwen_downloaded();

void write_version_info(std::string_view tag, Quantization q);
std::optional<ModelVersionInfo> read_version_info();
UpgradeStatus check_upgrade_status();
std::optional<Quantization> version_file_quantization();

nlohmann::ordered_json to_json(const QuantInfo& info);
nlohmann::ordered_json to_json(const DownloadStatus& status);
nlohmann::ordered_json to_json(const UpgradeStatus& status);

}  // namespace zevo::models
