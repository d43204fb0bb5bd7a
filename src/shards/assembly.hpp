#pragma once
// Rebuilding a catalog model's files from its held parts, for the engines.
//
// Each distinct `file` of the model becomes models/{model id}/{last path
// component}, joined from its parts in `start` order through a staged file
// that is renamed into place only when complete. Every part is checked
// against the BLAKE3 digest recorded when it was fetched (and the manifest's,
// when given), the whole file against the manifest's `file_sha256` when
// given. A file that fails is not renamed into place; its bad parts, and on a
// whole-file mismatch its parts handed over by peers, are deleted so the next
// download fetches them from their own address.
#include <filesystem>
#include <optional>
#include <string_view>

#include "shards/catalog.hpp"

namespace zevo::shards {

// The rebuilt file name of a part's `file`: the text after its last "/",
// with every ".." replaced by "_"; nothing when that cannot name a file.
std::optional<std::string> rebuilt_name(std::string_view file);

// Assembles the model when it is complete and returns its GGUF file (the
// first, in byte-wise `file` order, whose name ends in ".gguf" in any case),
// or nothing. Blocking (it may move gigabytes); one call per model at a time.
std::optional<fs::path> assembled_model_path(std::string_view model_id);
std::optional<fs::path> assembled_model_path(const ShardPaths& paths, std::string_view model_id);

}  // namespace zevo::shards
