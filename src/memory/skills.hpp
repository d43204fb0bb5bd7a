#pragma once
namespace zevo::memory {
// Seeds shared skills from the Markdown files of .agents/rules and .agents/workflows.
void seed_skills_from_agents_dir();
}  // namespace zevo::memory
