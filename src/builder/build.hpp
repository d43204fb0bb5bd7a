#pragma once
// The project builder's model gate, its one generation call, and the text
// helpers that prepare prompts and clean model output.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace zevo::builder {

// Largest token limit a builder generation call asks for.
inline constexpr std::uint32_t kMaxBuildTokens = 4096;

// Whether a chat message asks for a site, page, app or program to be built:
// one of the build phrases occurs in the message after full Unicode
// lower-casing (root locale, so "İ" becomes "i" and a combining dot).
bool build_project_intent(std::string_view message);

// True when the lower-cased text contains one of the phrases.
bool contains_any_phrase(std::string_view lower, const std::string_view* phrases, std::size_t count);

// The gate of builds and fixes: whether the self-hosted engine can run a
// "code" task right now (the same engine every generation call goes to).
bool resolve_build_model();

// One blocking generation on the engine for the task kind "code": prompt
// system + "\n\n" + user, limit clamped to 1..4096, think blocks removed.
// Any failure of the engine path gives the no-model notice as error.
Result<std::string> ollama_raw(std::string_view system, std::string_view user, std::uint32_t limit);

// The first balanced JSON object of the text (braces inside strings do not
// count), not validated; nothing when the first object never closes.
std::optional<std::string> extract_json(std::string_view text);

// Model output without a surrounding Markdown code fence.
std::string strip_code_fences(std::string_view text);

// Appended to a page prompt (.html, .htm, .ejs) or a style sheet prompt
// (.css); empty for other files. Case-insensitive on the extension.
std::string design_directive(std::string_view path);
// The page directive with the hosts of the current settings.
std::string html_directive();
extern const std::string_view kCssDirective;

// The local references of a page (src= and href= values in double, then
// single quotes; remote, anchor, mail, phone, data and script addresses
// left out), each cut at its first "?" then "#", sorted, without repeats.
std::vector<std::string> extract_local_refs(std::string_view page);

// How a prompt names the language of the request.
std::string lang_name(std::string_view request);

}  // namespace zevo::builder
