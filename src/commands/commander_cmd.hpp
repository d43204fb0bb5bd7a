#pragma once
// Commands of the commander: the commander entry, skills, confidence, user corrections.
#include <vector>

#include "commands/rows.hpp"

namespace zevo::commands {

const std::vector<Row>& commander_rows();

}  // namespace zevo::commands
