/*
 * Works out which GPU the machine has, how much memory it offers, and the tier and minimum check
 * that follow. A platform probe fills a GpuInfo, vendor and memory included, and tier_status_for
 * derives the rest from that record alone, so it can be used without touching the system. The JSON
 * functions turn the results into fixed upper-case names and keys. No state is kept between calls,
 * so build_tier_status probes again on each one.
 */
#include "core/hardware.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/os_probe.hpp"

namespace zevo::core {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

constexpr std::string_view kDefaultAppleModel = "Apple GPU";
constexpr std::string_view kUnknownModel = "Unknown GPU";

}  // namespace

// The switch has no default, so a compiler can warn when a new vendor gets no case. UNKNOWN, and a
// value outside the enum, leave the switch and reach the final return.
const char* vendor_json(GpuVendor vendor) {
    switch (vendor) {
        case GpuVendor::NVIDIA: return "NVIDIA";
        case GpuVendor::AMD: return "AMD";
        case GpuVendor::APPLE: return "APPLE";
        case GpuVendor::INTEL: return "INTEL";
        case GpuVendor::UNKNOWN: break;
    }
    return "UNKNOWN";
}

const char* tier_json(HardwareTier tier) {
    switch (tier) {
        case HardwareTier::Silver: return "SILVER";
        case HardwareTier::Gold: return "GOLD";
        case HardwareTier::Vip: return "VIP";
        case HardwareTier::Bronze: break;
    }
    return "BRONZE";
}

const char* tier_display(HardwareTier tier) {
    switch (tier) {
        case HardwareTier::Silver: return "Silver";
        case HardwareTier::Gold: return "Gold";
        case HardwareTier::Vip: return "Vip";
        case HardwareTier::Bronze: break;
    }
    return "Bronze";
}

nlohmann::ordered_json to_json(const GpuInfo& gpu) {
    nlohmann::ordered_json j;
    j["model"] = gpu.model;
    j["vram_gb"] = gpu.vram_gb;
    j["vendor"] = vendor_json(gpu.vendor);
    return j;
}

nlohmann::ordered_json to_json(const TierStatus& status) {
    nlohmann::ordered_json j;
    j["tier"] = tier_json(status.tier);
    j["gpu"] = to_json(status.gpu);
    j["vram_commitment_gb"] = status.vram_commitment_gb;
    j["meets_minimum"] = status.meets_minimum;
    return j;
}

GpuVendor vendor_from_model(std::string_view model) {
    const std::string m = lower(model);
    // The groups are tried in order and the first hit wins. Short words match anywhere in the
    // text, so "Quadro M2000" ends here through "m2"; detect_gpu_linux corrects for that.
    if (contains_any(m, {"apple", "m1", "m2", "m3", "m4"})) return GpuVendor::APPLE;
    if (contains_any(m, {"nvidia", "rtx", "geforce", "quadro", "a100", "h100"})) return GpuVendor::NVIDIA;
    if (contains_any(m, {"amd", "radeon", "rx "})) return GpuVendor::AMD;
    if (contains_any(m, {"intel", "iris", "uhd"})) return GpuVendor::INTEL;
    return GpuVendor::UNKNOWN;
}

TierStatus tier_status_for(const GpuInfo& gpu) {
    TierStatus s;
    s.gpu = gpu;
    const auto v = gpu.vram_gb;
    // Each bound is inclusive: 20 GB is Vip, 19 is Gold, 15 is Silver and 11 is Bronze.
    s.tier = v >= 20 ? HardwareTier::Vip : v >= 16 ? HardwareTier::Gold : v >= 12 ? HardwareTier::Silver
                                                                                    : HardwareTier::Bronze;
    // The minimum is separate from the tier. An RTX card with 8 GB passes and stays Bronze, while
    // another card needs at least 11 GB.
    s.meets_minimum = v > 10 || (lower(gpu.model).find("rtx") != std::string::npos && v > 7);
    s.vram_commitment_gb = s.meets_minimum ? 2 : 0;
    return s;
}

GpuInfo detect_gpu_macos() {
    platform::DisplayReport report;
    if (auto out = platform::run_tool({"system_profiler", "SPDisplaysDataType"}))
        report = platform::parse_displays_report(*out);
    GpuInfo gpu;
    gpu.model = report.model.value_or(std::string(kDefaultAppleModel));
    gpu.vram_gb = report.vram_gb;
    gpu.vendor = vendor_from_model(gpu.model);
    // A report that gives a memory size is kept as it is. With 16 GiB of machine memory the shift
    // gives 16 and the halving 8; if sysctl gives nothing usable, the value stays 0.
    if (gpu.vram_gb == 0 && gpu.vendor == GpuVendor::APPLE) {
        // Unified memory: half of the machine's memory, at least 1 GB.
        if (auto out = platform::run_tool({"sysctl", "-n", "hw.memsize"}))
            if (auto bytes = platform::parse_memsize(*out))
                gpu.vram_gb = std::max<std::uint32_t>(1, static_cast<std::uint32_t>((*bytes >> 30) / 2));
    }
    return gpu;
}

GpuInfo detect_gpu_linux() {
    const auto probe = platform::probe_linux_gpu();
    GpuInfo gpu;
    gpu.model = probe.model.value_or(std::string(kUnknownModel));
    switch (probe.vendor) {
        case platform::PciVendor::Nvidia: gpu.vendor = GpuVendor::NVIDIA; break;
        case platform::PciVendor::Amd: gpu.vendor = GpuVendor::AMD; break;
        case platform::PciVendor::Intel: gpu.vendor = GpuVendor::INTEL; break;
        case platform::PciVendor::Other: {
            // The name tests without the Apple group: "Quadro M2000" is no Apple chip.
            auto by_name = vendor_from_model(gpu.model);
            gpu.vendor = by_name == GpuVendor::APPLE ? GpuVendor::UNKNOWN : by_name;
            break;
        }
    }
    // Rounding to the nearest whole GiB matters for the tier bounds: 8188 MiB is about 7.996 GiB
    // and counts as 8, where truncation would give 7.
    const double gib = static_cast<double>(probe.vram_bytes) / static_cast<double>(1ull << 30);
    const double rounded = std::round(gib);
    // Converting a double that does not fit in 32 bits is undefined, so the value is capped before
    // the cast.
    gpu.vram_gb = rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())
                      ? std::numeric_limits<std::uint32_t>::max()
                      : static_cast<std::uint32_t>(rounded);
    return gpu;
}

GpuInfo detect_gpu() {
#ifdef __APPLE__
    return detect_gpu_macos();
#else
    return detect_gpu_linux();
#endif
}

TierStatus build_tier_status() { return tier_status_for(detect_gpu()); }

}  // namespace zevo::core
