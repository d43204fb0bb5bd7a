#pragma once
// Commands of model shards and signed artefacts: manifests, local weights, VIP credentials.
#include <vector>

#include "commands/rows.hpp"

namespace zevo::commands {

const std::vector<Row>& shard_rows();

}  // namespace zevo::commands
