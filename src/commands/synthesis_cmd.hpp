#pragma once
// Commands of answer synthesis: local, deep and parallel synthesis and verification.
#include <vector>

#include "commands/rows.hpp"

namespace zevo::commands {

const std::vector<Row>& synthesis_rows();

}  // namespace zevo::commands
