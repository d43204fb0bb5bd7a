#pragma once
// Hardware detection and tier: which GPU this machine has, how much memory it
// can give, and the node tier that follows. Nothing is cached: every call
// asks the system again (child processes with time limits, on the caller's thread).
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zevo::core {

enum class GpuVendor { NVIDIA, AMD, APPLE, INTEL, UNKNOWN };

struct GpuInfo {
    std::string model;
    std::uint32_t vram_gb = 0;
    GpuVendor vendor = GpuVendor::UNKNOWN;
};

enum class HardwareTier { Bronze, Silver, Gold, Vip };

struct TierStatus {
    HardwareTier tier = HardwareTier::Bronze;
    GpuInfo gpu;
    std::uint32_t vram_commitment_gb = 0;
    bool meets_minimum = false;
};

const char* vendor_json(GpuVendor vendor);      // "NVIDIA" ...
const char* tier_json(HardwareTier tier);       // "BRONZE" ...
const char* tier_display(HardwareTier tier);    // "Bronze" ...

nlohmann::ordered_json to_json(const GpuInfo& gpu);
nlohmann::ordered_json to_json(const TierStatus& status);

// The maker named by a model text (substring tests on the lower-cased model,
// Apple names first).
GpuVendor vendor_from_model(std::string_view model);
// The tier and minimum check for a detected GPU.
TierStatus tier_status_for(const GpuInfo& gpu);

// The macOS detection on the outputs of system_profiler and sysctl (through
// the tool seam of platform/os_probe).
GpuInfo detect_gpu_macos();
// The Linux detection: lspci, /sys/class/drm and nvidia-smi; never Apple.
GpuInfo detect_gpu_linux();

// This machine's GPU (the probe of the platform the program was built for).
GpuInfo detect_gpu();
TierStatus build_tier_status();

}  // namespace zevo::core
