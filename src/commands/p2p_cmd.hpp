#pragma once
// Commands of the swarm node: peers, shards, topics and published messages, through the swarm command channel.
#include <vector>

#include "commands/rows.hpp"

namespace zevo::commands {

const std::vector<Row>& p2p_rows();

}  // namespace zevo::commands
