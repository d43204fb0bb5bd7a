#pragma once
// The fallback chat turn's model calls to the local Ollama server: the answer
// to a chat message (with live weather or web data added to its system
// prompt) and the raw JSON text of a scheduling request.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "commander/limits.hpp"

namespace zevo::commander {

// The answer model: the preferred name when installed exactly, else for code
// the first name holding "coder", else "2507", "gemma", "deepseek" (lower-cased
// names, list order), else the first name. `names` must not be empty.
std::string choose_fallback_model(const std::vector<std::string>& names, bool code_task,
                                  const std::optional<std::string>& preferred);
// The weather text with its Turkish labels put in English words.
std::string rewrite_weather_labels(std::string_view weather);

// Blocking, under synthesis_limits(). `city`: present for a weather question
// (empty: the remembered city).
Result<std::string> fallback_ollama_chat(std::string_view system_prompt, std::string_view message, bool code_task,
                                         const std::optional<std::string>& city, const CancelToken& cancel = {});
// Blocking. The model's reply text as it came, or nothing on any failure.
std::optional<std::string> extract_schedule_json(std::string_view prompt, const CancelToken& cancel = {});

}  // namespace zevo::commander
