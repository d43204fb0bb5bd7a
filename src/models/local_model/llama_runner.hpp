#pragma once
// The GGUF forward pass and KV cache of libllama, opened with dlopen so the
// node runs (without the in-process model) where the library is missing.
// We hand it token ids and read back logits; tokenizing and sampling are ours.
// Library folder: setting ZEVO_LLAMA_LIB_DIR, else the one the build found.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace zevo::models::local_model {

// Opens libllama once; the error says why it is unavailable.
Status llama_library_ready();

// Light check of a GGUF file's header against its size before the library reads it.
Status check_gguf_header(const std::filesystem::path& path);

// Default threads of the forward pass for a model file of `model_bytes` on a
// machine with `logical_cores`: `decode` for one token at a time, `batch`
// for a prompt. ZEVO_LOCAL_THREADS, when set, gives both.
struct ThreadCounts {
    int decode = 1;
    int batch = 1;
    bool operator==(const ThreadCounts&) const = default;
};
ThreadCounts default_thread_counts(std::uint64_t model_bytes, unsigned logical_cores);

class LlamaModel {
public:
    static Result<std::unique_ptr<LlamaModel>> load(const std::filesystem::path& gguf, std::uint32_t n_ctx);
    ~LlamaModel();
    LlamaModel(const LlamaModel&) = delete;
    LlamaModel& operator=(const LlamaModel&) = delete;

    // Feeds tokens at position pos (0 starts a new sequence and drops the
    // cache) and returns the logits of the last one (n_vocab values).
    Result<std::span<const float>> eval(const std::vector<std::uint32_t>& tokens, std::uint32_t pos);
    std::uint32_t n_vocab() const { return n_vocab_; }
    std::uint32_t n_ctx() const { return n_ctx_; }

private:
    LlamaModel() = default;
    void* model_ = nullptr;
    void* ctx_ = nullptr;
    std::uint32_t n_vocab_ = 0;
    std::uint32_t n_ctx_ = 0;
    std::uint32_t n_batch_ = 0;
};

}  // namespace zevo::models::local_model
