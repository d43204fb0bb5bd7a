#pragma once
// The in-process chat model (Qwen2.5-1.5B-Instruct, GGUF Q4_K_M) on the CPU:
// libllama runs the forward pass and the KV cache; the tokenizer, the chat
// template and the sampler are ours. One engine per process (ENGINE); its
// lock is held for a whole generation.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace zevo::models {

namespace local_model {
class Tokenizer;
class LlamaModel;
}  // namespace local_model

inline constexpr const char* LOCAL_GGUF_FILE = "qwen2.5-1.5b-instruct-q4_k_m.gguf";
inline constexpr double TOP_P = 0.9;

struct EngineStatus {
    bool loaded = false;
    std::string model_path;
    std::string backend;
    std::string model_id;
};
nlohmann::ordered_json to_json(const EngineStatus& status);

class LocalEngine {
public:
    // From the downloaded model files (they must be ready for Q4_K_M).
    static Result<std::unique_ptr<LocalEngine>> load();
    // From explicit files (tests and tools).
    static Result<std::unique_ptr<LocalEngine>> load_from(const std::filesystem::path& gguf,
                                                          const std::filesystem::path& tokenizer);
    ~LocalEngine();

    // A raw prompt whose template tokens (if any) are matched as special tokens.
    Result<std::string> generate_raw(std::string_view prompt, std::size_t limit, double temperature);
    // The ChatML template with the template tokens inserted by id; the texts
    // are encoded with special-token matching off.
    Result<std::string> generate_chat(std::string_view system, std::string_view user, std::size_t limit,
                                      double temperature);
    // The prompt ids generate_chat uses.
    std::vector<std::uint32_t> chat_prompt_ids(std::string_view system, std::string_view user) const;
    Result<std::string> generate_ids(const std::vector<std::uint32_t>& prompt, std::size_t limit, double temperature,
                                     std::uint64_t seed);
    EngineStatus status() const;
    const local_model::Tokenizer& tokenizer() const { return *tokenizer_; }
    std::uint32_t context_size() const;

private:
    LocalEngine() = default;
    std::unique_ptr<local_model::LlamaModel> model_;
    std::shared_ptr<local_model::Tokenizer> tokenizer_;
    std::vector<std::uint32_t> stop_tokens_;
    std::uint32_t im_end_ = 0;
    std::uint32_t im_start_ = 0;
};

EngineStatus base_status();  // the record with loaded false
Status ensure_loaded();
bool is_loaded();
Result<std::string> generate_chat(std::string_view system, std::string_view user, std::size_t limit,
                                  double temperature);
EngineStatus status();
void spawn_load_when_ready();
// Installs an engine (tests and tools); replaces a held one.
void install_engine(std::unique_ptr<LocalEngine> engine);

}  // namespace zevo::models
