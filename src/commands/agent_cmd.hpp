#pragma once
// Commands of automation: autonomous agents, their logs and status, and the n8n bridge.
#include <vector>

#include "commands/rows.hpp"

namespace zevo::commands {

const std::vector<Row>& agent_rows();

}  // namespace zevo::commands
