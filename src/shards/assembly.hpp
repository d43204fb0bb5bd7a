#pragma once
// Rebuilding a catalog model's files from its held parts, for the engines.
//
// Each distinct `file` of the model becomes models/{model id}/{last path
// component}, joined from its parts in `start` order into a temporary file
// beside it (the name with its extension replaced by "assembling") that is
// renamed into place only when complete. A rebuilt file is trusted by its
// size alone and the parts by theirs: contents are never hashed or compared,
// and assembly never deletes a part file. A part of the wrong size stops the
// join; the next download start fetches it again.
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
