#pragma once
#include <cstdint>

#include "core/state.hpp"

namespace zevo::automation {
// Starts the 30-second monitor thread; it is given every cell but the credit balance.
void spawn_monitoring_loop(Cell<std::uint64_t> allocated_vram_gb, Cell<float> gpu_temp, Cell<float> hotspot_temp,
                           Cell<bool> native_app_active, Cell<bool> host_idle);
}  // namespace zevo::automation
