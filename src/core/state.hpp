#pragma once
// The managed application state: the swarm command sender and six shared
// cells. Copies share the same cells and channel.
#include <atomic>
#include <cstdint>
#include <memory>

#include "core/swarm_channel.hpp"

namespace zevo {

template <class T>
using Cell = std::shared_ptr<std::atomic<T>>;

template <class T>
Cell<T> make_cell(T value) {
    return std::make_shared<std::atomic<T>>(value);
}

// A cell's value (the default value for a cell that was never made).
template <class T>
T read_cell(const Cell<T>& cell) {
    return cell ? cell->load(std::memory_order_relaxed) : T{};
}

struct SharedCells {
    Cell<std::uint64_t> local_credits = make_cell<std::uint64_t>(0);
    Cell<std::uint64_t> allocated_vram_gb = make_cell<std::uint64_t>(0);
    Cell<float> gpu_temp = make_cell<float>(0.0f);
    Cell<float> hotspot_temp = make_cell<float>(0.0f);
    Cell<bool> native_app_active = make_cell<bool>(false);
    Cell<bool> host_idle = make_cell<bool>(false);
};

struct ZevoState {
    core::SwarmSender swarm_tx;
    Cell<std::uint64_t> local_credits;
    Cell<std::uint64_t> allocated_vram_gb;
    Cell<float> gpu_temp;
    Cell<float> hotspot_temp;
    Cell<bool> native_app_active;
    Cell<bool> host_idle;
};

inline ZevoState make_state(core::SwarmSender tx, const SharedCells& cells) {
    return ZevoState{std::move(tx),        cells.local_credits, cells.allocated_vram_gb,
                     cells.gpu_temp,       cells.hotspot_temp,  cells.native_app_active,
                     cells.host_idle};
}

}  // namespace zevo
