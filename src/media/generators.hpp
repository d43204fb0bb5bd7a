#pragma once
// Bridges to the outside image and video generators in the engine folder
// (~/zevo-engine): where the program and a model are, whether generation is
// possible, and one generation into a file of the shared output folder.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace zevo::media {

namespace fs = std::filesystem;

struct EngineInfo {
    bool available = false;
    bool binary = false;
    std::optional<std::string> model;
    std::string engine;
    std::string note;
};
nlohmann::json to_json(const EngineInfo& info);  // keys sorted

inline constexpr std::size_t kMaxPromptChars = 8000;
// Refuses a prompt over kMaxPromptChars characters (both generators do).
Status check_prompt(std::string_view prompt);

// The shared output folder: {HOME}/.zevo/generated; nothing when HOME is unset.
std::optional<fs::path> generated_dir();

// The answers of a generator that already runs one generation with four waiting.
inline constexpr const char* kImageBusy = "Görsel motoru meşgul";
inline constexpr const char* kVideoBusy = "Video motoru meşgul";

namespace image {
std::optional<fs::path> sd_bin();     // {HOME}/zevo-engine/sd.cpp/build/bin/sd
std::optional<fs::path> model_path();
bool available();
EngineInfo info();
std::uint32_t clamp_steps(std::uint32_t steps);  // 1 to 60
Result<fs::path> generate_blocking(std::string_view prompt, std::uint32_t steps);
inline constexpr std::size_t kMaxOutputBytes = 32u << 20;
}  // namespace image

namespace video {
std::optional<fs::path> video_script();  // {HOME}/zevo-engine/video/infer_video.sh
std::optional<fs::path> model_path();
EngineInfo info();
std::uint32_t clamp_steps(std::uint32_t steps);  // 1 to 30
Result<fs::path> generate_blocking(std::string_view prompt, std::uint32_t steps);
inline constexpr std::size_t kMaxOutputBytes = 128u << 20;
}  // namespace video

}  // namespace zevo::media
