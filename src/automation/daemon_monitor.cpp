#include "automation/daemon_monitor.hpp"
namespace zevo::automation {
void spawn_monitoring_loop(Cell<std::uint64_t>, Cell<float>, Cell<float>, Cell<bool>, Cell<bool>) {}
}  // namespace zevo::automation
