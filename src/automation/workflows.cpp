#include "automation/workflows.hpp"
namespace zevo::automation {
void spawn_scheduler() {}
}  // namespace zevo::automation
