#pragma once
// The answer orchestra: a general question answered by the local models,
// either one call (a light task) or planner, executor and critic in turn (a
// heavy task). The model list comes from the local Ollama server; the calls
// go to the self-hosted engine bridge.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zevo::commander {

// Blocking. Fails with "Ollama modeli bulunamadı" when no model is listed,
// or with the executor's error.
Result<std::string> orchestrate_answer(std::string_view task, std::string_view live);

}  // namespace zevo::commander
