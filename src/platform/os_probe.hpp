#pragma once
// Questions to the operating system about this machine's graphics hardware
// and memory. The Linux probes read /proc/meminfo, /sys/class/drm and the
// output of lspci (and nvidia-smi for NVIDIA memory); the macOS readers parse
// what system_profiler and sysctl print. Every tool runs through one seam so
// tests can answer with recorded outputs.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zevo::platform {

// Runs a tool with an explicit argv and a time limit; returns its standard
// output, or nullopt when it cannot be run. The exit status is not looked at.
using ToolRunner = std::function<std::optional<std::string>(const std::vector<std::string>& argv)>;

// Replaces the runner (tests); an empty function restores the real one.
void set_tool_runner(ToolRunner runner);
std::optional<std::string> run_tool(const std::vector<std::string>& argv);

// ---- macOS tool outputs ----

struct DisplayReport {
    std::optional<std::string> model;  // first non-empty "Chipset Model:" value
    std::uint32_t vram_gb = 0;         // from the last "VRAM (Total):" / "VRAM (Dynamic, Max):" line
};
// Reads `system_profiler SPDisplaysDataType` output.
DisplayReport parse_displays_report(std::string_view output);
// The GB value of one memory value text ("8 GB", "1536 MB"): MB are divided
// by 1024 and rounded half away from zero; neither unit gives 0.
std::uint32_t parse_vram_value(std::string_view value);
// Reads `sysctl -n hw.memsize` output: an unsigned decimal byte count
// (optional leading '+'); anything else is unreadable.
std::optional<std::uint64_t> parse_memsize(std::string_view output);

// ---- Linux probes ----

// MemTotal of a /proc/meminfo text, in bytes.
std::optional<std::uint64_t> parse_meminfo_total(std::string_view meminfo);
// Total memory of this machine (sysctl hw.memsize on macOS, /proc/meminfo on Linux).
std::optional<std::uint64_t> system_memory_bytes();

enum class PciVendor { Nvidia, Amd, Intel, Other };
PciVendor pci_vendor_from_id(std::string_view hex_id);  // "0x10de" ...

struct DrmCard {
    PciVendor vendor = PciVendor::Other;
    std::optional<std::uint64_t> vram_bytes;  // amdgpu's mem_info_vram_total
};
// The GPUs listed under a drm class folder (card0, card1 ... with a device/vendor file).
std::vector<DrmCard> read_drm_cards(const std::filesystem::path& drm_dir = "/sys/class/drm");

struct PciDisplay {
    std::string name;  // "NVIDIA Corporation GA102 [GeForce RTX 3090]" without the revision
    bool three_d = false;
};
// Display controllers of plain `lspci` output, in listing order.
std::vector<PciDisplay> parse_lspci_displays(std::string_view output);
// Total memory of the first GPU in `nvidia-smi --query-gpu=memory.total
// --format=csv,noheader,nounits` output (MiB), in bytes.
std::optional<std::uint64_t> parse_nvidia_smi_total(std::string_view output);

struct LinuxGpu {
    std::optional<std::string> model;
    PciVendor vendor = PciVendor::Other;
    std::uint64_t vram_bytes = 0;  // dedicated memory when the system reports it, else 0
};
// The main GPU of a Linux machine: a discrete NVIDIA or AMD card before an
// integrated one. Never names an Apple GPU.
LinuxGpu probe_linux_gpu(const std::filesystem::path& drm_dir = "/sys/class/drm");

}  // namespace zevo::platform
