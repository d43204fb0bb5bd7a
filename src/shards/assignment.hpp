#pragma once
// The held-part side of the shard catalog: the folder of parts this node
// holds (one folder per model id, one file per part) and the questions asked
// about it.
#include <filesystem>
#include <string_view>

#include "shards/catalog.hpp"

namespace zevo::shards {

// The data folder's "shards" folder (not created).
fs::path shards_dir();

// True when the model's folder under "shards" holds at least one regular
// file (a link to one counts). False for a model id that cannot name a
// folder of its own, a missing or unreadable folder, or one holding only
// sub-folders.
bool holds_any_shard(std::string_view model_id);
bool holds_any_shard(const ShardPaths& paths, std::string_view model_id);

}  // namespace zevo::shards
