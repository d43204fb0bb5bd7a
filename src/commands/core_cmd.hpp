#pragma once
// Commands of the application core: client self-update, the persona identity,
// the greeting, the hardware tier, and first run.
#include <vector>

#include "commands/rows.hpp"

namespace zevo::commands {

const std::vector<Row>& core_rows();

}  // namespace zevo::commands
