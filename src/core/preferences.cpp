/*
 * Keeps two small settings as trimmed text files in the program's data folder. The chat model also
 * lives in memory behind a mutex: a lookup tries the environment, that memory, then the file, and
 * treats a blank value at each stage as not set.
 */
#include "core/preferences.hpp"

#include <mutex>

#include "base/data_dir.hpp"
#include "base/env.hpp"
#include "base/files.hpp"

namespace zevo::core {

namespace {

std::mutex g_model_mutex;
std::optional<std::string> g_preferred_model;  // PREFERRED_LLM_MODEL

// A string of nothing but whitespace gives an empty one; " qwen3:4b\n" gives "qwen3:4b".
std::string trim(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

void write_ignoring_errors(const std::filesystem::path& file, const std::string& text) {
    (void)base::ensure_dir(file.parent_path());
    (void)base::write_file_atomic(file, text);
}

}  // namespace

std::filesystem::path lang_file() { return base::zevo_dir() / "lang.txt"; }
std::filesystem::path llm_model_file() { return base::zevo_dir() / "llm_model.txt"; }

void set_preferred_lang(std::string_view lang) { write_ignoring_errors(lang_file(), trim(lang)); }

std::optional<std::string> preferred_llm_model() {
    if (auto forced = env::get("ZEVO_LLM_MODEL")) {
        auto name = trim(*forced);
        if (!name.empty()) return name;
    }
    {
        std::lock_guard lock(g_model_mutex);
        if (g_preferred_model && !trim(*g_preferred_model).empty()) return g_preferred_model;
    }
    auto content = base::read_file(llm_model_file());
    if (!content) return std::nullopt;
    auto name = trim(content.value());
    if (name.empty()) return std::nullopt;
    return name;
}

void set_preferred_llm_model(std::string_view model) {
    const auto name = trim(model);
    {
        std::lock_guard lock(g_model_mutex);
        // A blank name clears the memory, and the write below then stores empty text, so a later
        // lookup does not fall back to the name stored before.
        if (name.empty())
            g_preferred_model.reset();
        else
            g_preferred_model = name;
    }
    write_ignoring_errors(llm_model_file(), name);
}

void reset_preferred_llm_model_for_tests() {
    std::lock_guard lock(g_model_mutex);
    g_preferred_model.reset();
}

}  // namespace zevo::core
