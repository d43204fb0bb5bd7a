#pragma once
// Speech to text: the engine choice (a Whisper command line with a local ggml
// model, the macOS recogniser, or the browser's own recognition), the Whisper
// program and model lookup, and the intake of a recording: checked, converted
// to 16 kHz mono WAV with ffmpeg in a private folder, then transcribed.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace zevo::media {

namespace fs = std::filesystem;

enum class SttEngine { Whisper, Apple, Web };
std::string_view engine_name(SttEngine engine);

struct SttStatus {
    std::string engine;
    bool whisper_available = false;
    std::optional<std::string> whisper_binary;
    std::optional<std::string> whisper_model;
    bool is_macos = false;
    std::string note;
};
nlohmann::ordered_json to_json(const SttStatus& status);

// Largest recording taken in, and longest audio kept from it.
inline constexpr std::size_t kMaxRecordingBytes = 25u << 20;
inline constexpr int kMaxAudioSeconds = 600;

SttEngine select_engine_from(const std::optional<std::string>& override_text, bool whisper_ready, bool is_macos);
SttEngine select_engine();

// The first executable regular file of that name in PATH's folders.
std::optional<fs::path> find_in_path(std::string_view name);
std::optional<fs::path> resolve_whisper_binary();
std::optional<fs::path> resolve_whisper_model();

std::vector<std::string> build_whisper_args(const std::string& model, const std::string& wav,
                                            const std::string& out_base, const std::string& lang);
std::string parse_whisper_txt(std::string_view text);

// Runs Whisper on a 16 kHz WAV file; its output goes into `work_dir`.
Result<std::string> transcribe_whisper(const fs::path& wav, const fs::path& work_dir);

SttStatus stt_status();

// The ffmpeg demuxer for a recording, named from its leading bytes (WAV, Ogg,
// Matroska/WebM, MP4/M4A, MP3, FLAC); nothing for anything else.
std::optional<std::string> sniff_container(std::string_view bytes);

// The whole intake: the transcript ("" with the web engine) or an error text.
Result<std::string> transcribe_audio(std::string_view recording);

}  // namespace zevo::media
