#pragma once
// Commands of the user's workspace files.
#include <vector>

#include "commands/rows.hpp"

namespace zevo::commands {

const std::vector<Row>& fs_rows();

}  // namespace zevo::commands
