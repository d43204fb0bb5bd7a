#include "memory/skills.hpp"
namespace zevo::memory {
void seed_skills_from_agents_dir() {}
}  // namespace zevo::memory
