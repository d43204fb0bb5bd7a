#pragma once
// What the engine bridge needs from a GGUF file's metadata, read without
// loading the model: its architecture ("general.architecture") and the
// context length it was trained with ("<architecture>.context_length").
// Every length in the key-value section is checked against the file's size
// before it is followed; tensor data is never read, and the reading stops as
// soon as both values are known.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace zevo::models::local_model {

struct GgufMetadata {
    std::string architecture;                     // "" when the file names none
    std::optional<std::uint64_t> context_length;  // none when absent or not a non-negative integer
};

// Longest architecture name read (longer ones are skipped and count as none).
inline constexpr std::size_t kMaxGgufArchitectureBytes = 256;
// Deepest nesting of arrays followed (the format nests arrays of arrays).
inline constexpr int kMaxGgufArrayDepth = 8;
// Most bytes of a file read as metadata: the largest tokenizers take tens of
// MiB; a damaged header never walks a model's tensor data of many GiB.
inline constexpr std::uint64_t kMaxGgufMetadataBytes = 256ull << 20;

Result<GgufMetadata> read_gguf_metadata(const std::filesystem::path& path);

}  // namespace zevo::models::local_model
