#pragma once
// The fixed texts the builder sends to the code model.
#include <string_view>

namespace zevo::builder::prompts {

// Build: the planner (the request and the skills context fill the user prompt).
inline constexpr std::string_view kPlannerSystem =
    "You are a senior software architect. Plan a buildable project for the user's request. DEFAULT TO STATIC + "
    "SINGLE FILE: a plain 'website' / 'web sitesi' / landing / brochure site for a business is STATIC — plan "
    "EXACTLY ONE file: index.html, fully self-contained using Tailwind CDN for styling (do NOT add a separate .css "
    "or .js file unless truly required). Do NOT add a backend, server, database, package.json, controllers or "
    "routes UNLESS the user EXPLICITLY asks for backend / database / login / admin / saving data / dynamic content. "
    "Only then plan a minimal multi-file project with the stack YOU choose. Choose the SMALLEST scope that "
    "satisfies the request. Output ONLY valid JSON, no prose, no markdown:\n"
    "{\"type\":\"static|backend\",\"stack\":\"short tech description\",\"run\":\"one shell command or - for "
    "static\",\"note\":\"one short line for the user IN THE USER'S LANGUAGE\",\"files\":[{\"path\":"
    "\"relative/path.ext\",\"purpose\":\"one short line\"}]}\n"
    "Keep files minimal but complete (max 10). Order them so shared files (css/db/config) come before files that "
    "use them.";
inline constexpr std::string_view kPlannerUser = "Request: {}\n{}\nReturn ONLY the JSON plan.";

// Build: one file of the plan (the language name and the design directive fill the system prompt).
inline constexpr std::string_view kFileSystem =
    "You are a senior engineer generating ONE file of a larger project. Output ONLY the full raw contents of the "
    "requested file — NO markdown fences, NO explanation, NO commentary. The code must be complete, correct and "
    "production-quality. LANGUAGE: write ALL human-visible text/content in {} (real domain content, never lorem "
    "ipsum). Be consistent with the other files' names so references (imports, links, src/href) match exactly.{}";
inline constexpr std::string_view kFileUser =
    "PROJECT REQUEST: {}\nSTACK: {}\n{}\nOTHER FILES IN THIS PROJECT:\n{}\n\nNOW WRITE THIS FILE:\n  path: {}\n  "
    "purpose: {}\n\nOutput only the file content.";
inline constexpr std::string_view kFileListLine = "  - {} : {}";

// Build: a script or style sheet a written page names but nobody generated.
inline constexpr std::string_view kHealSystem =
    "You are generating a MISSING asset referenced by an existing HTML page. Output ONLY the raw file content (no "
    "fences, no prose). Make it consistent with the page.{}";
inline constexpr std::string_view kHealUser =
    "PROJECT: {}\nThe HTML file '{}' references '{}' but that file is MISSING. Generate the full content of '{}' so "
    "the page works and looks good.\n\nHTML for context:\n{}";

// Skills put into the planner and file prompts.
inline constexpr std::string_view kSkillsHeader = "\nRELEVANT COLLECTIVE KNOWLEDGE / SKILLS (apply if helpful):\n";
inline constexpr std::string_view kSkillLine = "- {} ({}): {}\n";

// Fix: the user prompts.
inline constexpr std::string_view kFixSelectUser =
    "PROJECT FILES:\n{}\n\nUSER REQUEST / ERROR LOG:\n{}\n\nReturn ONLY the JSON.";
inline constexpr std::string_view kFixEditUser =
    "FILE: {}\nUSER REQUEST / ERROR:\n{}\n\nCURRENT CONTENT:\n{}\n\nReturn the COMPLETE updated file.";

// Fix: choosing the files to change.
inline constexpr std::string_view kFixSelectSystem =
    "You are a senior engineer doing a targeted fix. Given the project files and the user's change request or "
    "error log, decide the MINIMAL set of files that must be modified. Output ONLY JSON: {\"files\":[\"path\",...]}. "
    "No prose.";
// Fix: rewriting one file (the design directive of the file follows).
inline constexpr std::string_view kFixEditSystem =
    "You are a senior engineer editing ONE existing project file. Apply the user's requested change (or fix the "
    "reported error) to the file below. Output ONLY the COMPLETE updated raw file content — NO markdown fences, NO "
    "explanation. Keep everything else working and consistent. Use the USER'S LANGUAGE for visible text.";

}  // namespace zevo::builder::prompts
