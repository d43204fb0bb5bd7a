#pragma once
// What the node reports about the machine it runs on.
#include <string>
#include <string_view>

namespace zevo::platform {

// "Linux", "macOS", "Windows" or "unknown".
std::string os_name();
// The GPU's model name: the NVIDIA driver's model line, else the vendor of the
// first display device under /sys/class/drm ("NVIDIA GPU", "AMD GPU", "Intel GPU"),
// on macOS the "Chipset Model:" line of system_profiler; "Unknown GPU" when none is found.
std::string gpu_model();
// The "Chipset Model:" value of `system_profiler SPDisplaysDataType` output, or "".
std::string parse_chipset_model(std::string_view output);

}  // namespace zevo::platform
