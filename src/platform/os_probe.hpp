#pragma once
// Questions to the operating system about this machine's graphics hardware
// and memory. The Linux probes read /proc/meminfo, /sys/class/drm and the
// output of lspci (and nvidia-smi for NVIDIA memory); the macOS readers parse
// what system_profiler and sysctl print. Every tool runs through one seam so
// tests can answer with recorded outputs.
#include <chrono>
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
// The same with its own time limit (the program is killed when it runs over).
std::optional<std::string> run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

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

// ---- Host load, power and network (the daemon monitor's probes) ----
// macOS readers of the monitor's tools, kept for their recorded outputs; the
// Linux probes read /proc and /sys and ask nmcli, iw, xprop and nvidia-smi.
// No probe fails: a missing tool, file or answer gives the fallback value.

struct BatteryStatus {
    std::uint8_t percent = 100;
    bool on_battery = false;
};

// `top -l 1 -n 0`: user + sys share of the first "CPU usage:" line.
float parse_top_cpu(std::string_view output);
// `pmset -g batt`: on battery when it says "Battery Power"; the digits before the first "%".
BatteryStatus parse_pmset_batt(std::string_view output);
// `route get default`: the value of the last "interface:" line, or "".
std::string parse_route_interface(std::string_view output);
// True when a Wi-Fi name holds a word of a phone hotspot ("iphone", "hotspot", ...).
bool is_metered_network_name(std::string_view ssid);
// `ipconfig getsummary IF`: any "SSID :" line naming a metered network.
bool parse_ipconfig_metered(std::string_view output);

// Busy and total jiffies of the "cpu" line of /proc/stat.
struct CpuTimes {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
};
std::optional<CpuTimes> parse_proc_stat(std::string_view text);
// CPU load in percent between two samples (0 when no time passed).
float cpu_percent_between(const CpuTimes& first, const CpuTimes& second);
// Two /proc/stat samples `gap` apart.
float query_cpu_usage(const std::filesystem::path& proc_stat = "/proc/stat",
                      std::chrono::milliseconds gap = std::chrono::milliseconds(250));

// The first battery of a power_supply class folder; (100, mains) without one.
BatteryStatus query_battery_status(const std::filesystem::path& power_supply_dir = "/sys/class/power_supply");

// The interface of the default route of a /proc/net/route text, or "".
std::string default_route_interface(std::string_view proc_net_route);
// `iw dev IF link`: the SSID, or "" when not connected or not Wi-Fi.
std::string parse_iw_ssid(std::string_view output);
// True when the default route is metered: NetworkManager's GENERAL.METERED
// ("yes" or "yes (guessed)") when it answers, else the Wi-Fi name.
bool query_metered_status(const std::filesystem::path& proc_net_route = "/proc/net/route",
                          std::chrono::milliseconds tool_limit = std::chrono::seconds(5));

// `xprop -root _NET_ACTIVE_WINDOW`: the window id, or "".
std::string parse_active_window_id(std::string_view output);
// `xprop -id W WM_CLASS`: the class name (the second string), or "".
std::string parse_wm_class(std::string_view output);
// The class of the focused X11 window when DISPLAY is set, else "".
std::string query_frontmost_app(std::chrono::milliseconds tool_limit = std::chrono::seconds(5));

struct GpuTemps {
    bool measured = false;
    float gpu = 0;      // edge or core temperature, degrees Celsius
    float hotspot = 0;  // junction temperature, or 0
};
// amdgpu hwmon edge and junction sensors, else `nvidia-smi
// --query-gpu=temperature.gpu`, else not measured.
GpuTemps query_gpu_temps(const std::filesystem::path& hwmon_dir = "/sys/class/hwmon",
                         std::chrono::milliseconds tool_limit = std::chrono::seconds(5));

}  // namespace zevo::platform
