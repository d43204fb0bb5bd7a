#pragma once
// The project builder's model gate, its one generation call, and the text
// helpers that prepare prompts and clean model output.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <filesystem>

#include "base/result.hpp"

namespace zevo::builder {

// Largest token limit a builder generation call asks for.
inline constexpr std::uint32_t kMaxBuildTokens = 4096;

// Whether a chat message asks for a site, page, app or program to be built:
// one of the build phrases occurs in the message after full Unicode
// lower-casing (root locale, so "İ" becomes "i" and a combining dot).
bool build_project_intent(std::string_view message);


// The gate of builds and fixes: whether the local Ollama server lists at
// least one installed model (GET /api/tags, kGateLimit in all). An
// unreachable server, an error page or a malformed or empty list all say no.
// The generation calls themselves go to the self-hosted engine.
inline constexpr std::chrono::seconds kGateLimit{10};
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

// The planner's answer. Every key is optional; "type" may be given as
// "project_type" (both at once is a duplicate); a file without "path"
// rejects the plan.
struct PlanFile {
    std::string path;
    std::string purpose;
};
struct ProjectPlan {
    std::string project_type;
    std::string stack;
    std::string run;
    std::string note;
    std::vector<PlanFile> files;
};
Result<ProjectPlan> parse_project_plan(std::string_view json);

// One static page holding everything: the plan when the planner gives none.
ProjectPlan single_file_fallback();

// Files a plan may hold, and missing scripts or style sheets one build may
// generate after deploying.
inline constexpr std::size_t kMaxPlanFiles = 10;
inline constexpr std::size_t kMaxHealedAssets = 10;
// Token limits of the planner, each file and each healed asset.
inline constexpr std::uint32_t kPlannerTokens = 1024;
inline constexpr std::uint32_t kFileTokens = 4096;
inline constexpr std::uint32_t kHealTokens = 3072;

// The shared skills that match the request (else the newest ones), at most
// six, under a header; empty when the store has none.
std::string relevant_skills_context(std::string_view request);

// The plan for the request: the planner's answer, or the fallback when the
// call fails, no object parses as a plan, or every file path is blank.
ProjectPlan plan_project(std::string_view request, std::string_view skills);

// One plan file's content without its code fence, or the call's error.
Result<std::string> generate_file(std::string_view request, const ProjectPlan& plan, const PlanFile& file,
                                  std::string_view file_list, std::string_view skills);

// Generates the scripts and style sheets (js, css, mjs) that the folder's
// pages reference but that do not exist, at most kMaxHealedAssets model
// calls; returns the references written. Never writes through a link.
std::vector<std::string> verify_and_heal_static(std::string_view request, const std::filesystem::path& folder);

// Plan, generate, deploy and review one build request, reporting progress
// in the pipeline record; the outcome the user reads, or the error.
Result<std::string> build_project_iterative(std::string_view request);

}  // namespace zevo::builder
