#pragma once
// Bridge to the self-hosted engine folder ~/zevo-engine: checks its files and
// runs its infer.sh through bash with an explicit argument list and a time
// limit (setting ZEVO_ENGINE_TIMEOUT_SECS, default 600 seconds). At most
// ZEVO_ENGINE_MAX_PARALLEL runs (default 2) go at once, for every caller; a
// run waiting for its turn spends its own time limit while it waits.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "models/orchestra.hpp"

namespace zevo::models {

// "$HOME/zevo-engine", or "zevo-engine" when HOME is unset.
std::filesystem::path engine_dir();
std::chrono::milliseconds engine_timeout();
inline constexpr std::size_t kDefaultEngineParallel = 2;
std::size_t engine_max_parallel();

bool llama_bin_ready();
bool engine_available();
bool ombral_ready(std::string_view task);

// Blocking runs (call them on the blocking pool). The token count is clamped
// to 1..max_tokens; callers other than the project builder keep 1024.
inline constexpr std::uint32_t kTaskRunMaxTokens = 1024;
Result<std::string> run_model_blocking(const std::filesystem::path& model, std::string_view prompt, std::uint32_t tokens,
                                       std::uint32_t max_tokens = kTaskRunMaxTokens);
std::optional<std::string> run_ombral_if_ready(std::string_view task, std::string_view prompt, std::uint32_t tokens,
                                               std::uint32_t max_tokens = kTaskRunMaxTokens);
Result<std::string> run_distributed_blocking(std::string_view prompt, std::uint32_t tokens);

extern const char* const NO_MODEL_NOTICE;

// A failed run of infer.sh (non-zero exit, a signal, its time limit, or no
// answer on standard output) is logged at warn with how it ended and its
// error line: the first line of its error output that reports an error
// (llama.cpp marks those with the level "E", or the line says "error"), else
// its last non-empty line, at most kEngineErrorChars characters.
inline constexpr std::size_t kEngineErrorChars = 300;
std::string engine_error_line(std::string_view error_output);

// The context length named in the model file's header, or
// kDefaultContextTokens when the header names none or cannot be read.
std::uint64_t model_context_tokens(const std::filesystem::path& model);

// A chat turn through the task run: the model of the task kind, the prompt
// fitted to that model's context (fit_chat_prompt) and at most `tokens`.
struct ChatRun {
    enum class Outcome {
        Answered,  // text: the engine's answer
        Offline,   // no engine or model, or the run failed (logged)
        TooLong,   // text: why the message alone does not fit the model
    };
    Outcome outcome = Outcome::Offline;
    std::string text;
};
ChatRun run_ombral_chat(std::string_view task, ChatMemory memory, std::string_view live, std::string_view message,
                        std::uint32_t tokens);

// One-shot question and answer through the task run of the kind "general".
// Blocking: the model name and temperature do not change the run.
Result<std::string> quick_ollama_chat_with(std::string_view prompt, std::string_view system, std::string_view model,
                                           float temperature);
Result<std::string> quick_ollama_chat(std::string_view prompt, std::string_view system);

struct EngineInfo {
    bool available = false;
    std::string engine;
    std::uint32_t nodes = 0;
    std::string model;
    std::string note;
};
nlohmann::ordered_json to_json(const EngineInfo& info);

}  // namespace zevo::models
