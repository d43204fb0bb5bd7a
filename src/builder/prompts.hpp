#pragma once
// The fixed texts the builder sends to the code model.
#include <string_view>

namespace zevo::builder::prompts {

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
