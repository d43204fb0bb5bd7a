#pragma once
// The process's text-embedding model: nomic-embed-text v1.5 (768 values per
// text) on ONNX Runtime, opened with dlopen (setting ZEVO_ONNXRUNTIME_LIB,
// else the library the build found), so the node runs degraded without it.
// Files: model.onnx and tokenizer.json in the cache folder
// {home}/.zevo/embedding_cache/nomic-embed-text-v1.5. The model is
// created on first use and shared by all threads.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "memory/text_limits.hpp"

namespace zevo::models::embedding {

inline constexpr std::size_t EMBEDDING_DIM = 768;
// The vector store keeps embeddings of this model's length and no longer.
static_assert(EMBEDDING_DIM == memory::MAX_EMBEDDING_VALUES);

std::filesystem::path embedding_cache_dir();

// The model on the model hub (origin: models::model_hub_origin()) and the
// limits of fetching its two files (the ONNX file is about 550 MB).
inline constexpr const char* kEmbeddingHubModel = "nomic-ai/nomic-embed-text-v1.5";
inline constexpr std::uint64_t kEmbeddingTokenizerMaxBytes = 16ull << 20;
inline constexpr std::uint64_t kEmbeddingModelMaxBytes = 1ull << 30;
inline constexpr std::chrono::seconds kEmbeddingFetchTimeLimit = std::chrono::hours(2);

// Fetches model.onnx and tokenizer.json into the cache folder when missing:
// streamed to a temporary file there, size- and time-limited, then renamed
// into place. Files already present are kept.
Status fetch_embedding_files();

class EmbeddingModel {
public:
    // Loads an encoder and its tokenizer (tests pass their own files).
    static Result<std::shared_ptr<EmbeddingModel>> create(const std::filesystem::path& model_onnx,
                                                          const std::filesystem::path& tokenizer_json);
    ~EmbeddingModel();
    // One mean-pooled, L2-normalised vector per text, in order. Thread-safe.
    Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts,
                                                  std::optional<std::size_t> batch_size = std::nullopt) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

Result<std::shared_ptr<EmbeddingModel>> embedding_model();

}  // namespace zevo::models::embedding
