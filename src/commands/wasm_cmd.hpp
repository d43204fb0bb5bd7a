#pragma once
// The WebAssembly sandbox command.
#include <vector>

#include "commands/rows.hpp"

namespace zevo::commands {

const std::vector<Row>& wasm_rows();

}  // namespace zevo::commands
