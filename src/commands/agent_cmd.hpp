#pragma once
// Commands of automation: autonomous agents, their logs and status, and the n8n bridge.
#include <vector>

#include "commands/rows.hpp"

namespace zevo::commands {

const std::vector<Row>& agent_rows();

// The agent kinds offered to the user, in their fixed order: {description,
// emoji, name, type} each.
Value agent_types();

}  // namespace zevo::commands
