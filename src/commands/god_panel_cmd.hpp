#pragma once
// Commands of the admin panel's settings: the integration settings.
#include <vector>

#include "commands/rows.hpp"

namespace zevo::commands {

const std::vector<Row>& god_panel_rows();

}  // namespace zevo::commands
