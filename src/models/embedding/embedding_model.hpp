#pragma once
// The process's text-embedding model: nomic-embed-text v1.5 (768 values per
// text) on ONNX Runtime, opened with dlopen (setting ZEVO_ONNXRUNTIME_LIB,
// else the library the build found), so the node runs degraded without it.
// Files: model.onnx and tokenizer.json in the cache folder
// {dirs_home}/.zevo/embedding_cache/nomic-embed-text-v1.5. The model is
// created on first use and shared by all threads.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace zevo::models::embedding {

inline constexpr std::size_t EMBEDDING_DIM = 768;

std::filesystem::path embedding_cache_dir();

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
