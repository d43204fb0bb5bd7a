#pragma once
// Synthesis commands that put a question to the local model server in several
// roles: verification of a draft answer, deep synthesis (four experts and a
// combining role) and parallel synthesis (two roles and a combining role).
// Each picks its model from the server's own list and uses no memory or live
// data. The HTTP routes call the same three operations.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "commander/limits.hpp"
#include "commands/rows.hpp"

namespace zevo::commands {

inline constexpr const char* kNoOllamaModel = "Ollama bulunamadı — `ollama pull gemma3:12b` çalıştırın";

// The first name holding "gemma3", else "gemma", else "qwen3", else the first
// of the list (case-sensitive substrings).
std::optional<std::string> pick_synthesis_model(const std::vector<std::string>& names);

// Blocking. A set cancel token ends the model exchanges within about a second
// (the roles then count as failed).
// Never fails: every failure gives the answer back unchanged.
std::string verify_synthesis(std::string_view query, std::string_view answer, const commander::CancelToken& cancel = {});
Result<std::string> run_deep_synthesis(std::string_view query, std::string_view context, std::string_view mode,
                                       const commander::CancelToken& cancel = {});
Result<std::string> run_parallel_synthesis(std::string_view query, std::string_view context,
                                           const commander::CancelToken& cancel = {});

const std::vector<Row>& synthesis_rows();

}  // namespace zevo::commands
