#pragma once
// The daemon monitor: a detached thread that, every 30 seconds after the end
// of its previous pass, refreshes the Ollama model status, runs the due
// scheduled tasks, refreshes the lock flag, decides whether background work
// is suspended (battery below 20 % or a metered network), samples the
// foreground application, CPU and GPU, publishes them in the shared cells
// and, on an idle host with both USB keys, consolidates long chat sessions.
//
// Also here, the monitor's two model jobs: the Ollama model status tick and
// the idle consolidation (at most once an hour on the steady clock, at most
// 10 sessions a run, the summary and the 15 deletions in one transaction).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/state.hpp"
#include "platform/os_probe.hpp"

namespace zevo::automation {

// The status tick's own record: 100 when the last `ollama list` named a
// usable chat model, else 0. It is not the local model's download progress
// (models::QWEN_DOWNLOAD_PROGRESS), which the tick never touches.
inline std::atomic<std::uint32_t> OLLAMA_MODEL_STATUS{0};

bool is_heavy_app(std::string_view app_name);
// GPU memory (GB) that background work may use of V GB.
std::uint64_t vram_allowance(std::uint32_t vram_gb);

struct MonitorCells {
    Cell<std::uint64_t> allocated_vram_gb;
    Cell<float> gpu_temp;
    Cell<float> hotspot_temp;
    Cell<bool> native_app_active;
    Cell<bool> host_idle;
};

// What a pass calls; each default is the live one.
struct MonitorOptions {
    std::function<void()> model_status_tick;  // run_ollama_model_status_tick
    std::function<void()> scheduler_tick;     // run_scheduler_tick
    std::function<void()> consolidation;      // run_idle_consolidation
    std::function<void()> recover_tasks;      // recover_interrupted_tasks, once at thread start
    std::function<bool()> check_keys;         // CryptoShield::check_dual_usb_keys
    std::function<platform::BatteryStatus()> battery;
    std::function<bool()> metered;
    std::function<std::string()> frontmost_app;
    std::function<float()> cpu;
    std::function<platform::GpuTemps()> temps;
    std::function<std::uint32_t()> vram_gb;  // core::detect_gpu().vram_gb
    std::atomic<bool>* lock_flag = nullptr;   // &memory::GLOBAL_SLEEP
    std::function<void(std::chrono::seconds)> sleep;
    std::function<bool()> keep_running;
    std::chrono::seconds interval{30};
};

class DaemonMonitor {
public:
    DaemonMonitor(MonitorCells cells, MonitorOptions options);
    // One pass, in its fixed order.
    void pass();
    // recover_tasks, then pass and sleep for as long as keep_running allows.
    void run();

private:
    MonitorCells cells_;
    MonitorOptions options_;
};

// Starts the 30-second monitor thread; it is given every cell but the credit balance.
void spawn_monitoring_loop(Cell<std::uint64_t> allocated_vram_gb, Cell<float> gpu_temp, Cell<float> hotspot_temp,
                           Cell<bool> native_app_active, Cell<bool> host_idle);

// ---- model jobs ----

struct ConsolidationOptions {
    // `ollama list` output, or nothing when it cannot be run (default: 10-second limit).
    std::function<std::optional<std::string>()> ollama_list;
    std::string base_url;  // default: ollama_base_url()
    std::chrono::seconds chat_timeout{60};
    std::function<std::chrono::steady_clock::time_point()> steady_now;
    std::size_t max_sessions = 10;
};

void run_ollama_model_status_tick();
void run_ollama_model_status_tick(const ConsolidationOptions& options);
void run_idle_consolidation();
void run_idle_consolidation(const ConsolidationOptions& options);
// Forgets the last consolidation time (tests).
void reset_consolidation_clock();

}  // namespace zevo::automation
