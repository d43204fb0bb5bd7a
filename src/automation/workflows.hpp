#pragma once
namespace zevo::automation {
// Starts the workflow scheduler thread.
void spawn_scheduler();
}  // namespace zevo::automation
