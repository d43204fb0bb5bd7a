#pragma once
// Local preferences: the answer language the user asked for and the
// preferred chat model (environment, then this process's choice, then the file).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zevo::core {

// {HOME or "."}/.zevo/lang.txt
std::filesystem::path lang_file();
// {HOME or "."}/.zevo/llm_model.txt
std::filesystem::path llm_model_file();

// Writes the trimmed language text; errors are ignored.
void set_preferred_lang(std::string_view lang);

// ZEVO_LLM_MODEL (non-blank), else the name set in this process, else the file.
std::optional<std::string> preferred_llm_model();
// Keeps the trimmed name in memory (a blank one clears it) and writes it to the file.
void set_preferred_llm_model(std::string_view model);

// Forgets the in-memory choice (tests; a new process starts this way).
void reset_preferred_llm_model_for_tests();

}  // namespace zevo::core
