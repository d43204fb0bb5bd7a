#include "platform/os_info.hpp"

#include <chrono>
#include <filesystem>
#include <string>

#include "base/files.hpp"
#include "base/process.hpp"

namespace zevo::platform {

namespace fs = std::filesystem;

namespace {
std::string trim(std::string_view s) {
    const char* ws = " \t\r\n";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

#if !defined(__APPLE__)
std::string nvidia_model() {
    std::error_code ec;
    for (fs::directory_iterator it("/proc/driver/nvidia/gpus", ec), end; !ec && it != end; it.increment(ec)) {
        auto info = base::read_file(it->path() / "information");
        if (!info) continue;
        const auto pos = info->find("Model:");
        if (pos == std::string::npos) continue;
        return trim(std::string_view(*info).substr(pos + 6, info->find('\n', pos) - pos - 6));
    }
    return {};
}

std::string drm_vendor() {
    std::error_code ec;
    for (fs::directory_iterator it("/sys/class/drm", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string vendor = base::read_trimmed(it->path() / "device" / "vendor");
        if (vendor == "0x10de") return "NVIDIA GPU";
        if (vendor == "0x1002") return "AMD GPU";
        if (vendor == "0x8086") return "Intel GPU";
    }
    return {};
}
#endif
}  // namespace

std::string os_name() {
#if defined(__APPLE__)
    return "macOS";
#elif defined(__linux__)
    return "Linux";
#elif defined(_WIN32)
    return "Windows";
#else
    return "unknown";
#endif
}

std::string parse_chipset_model(std::string_view output) {
    std::size_t pos = 0;
    while (pos < output.size()) {
        std::size_t end = output.find('\n', pos);
        if (end == std::string_view::npos) end = output.size();
        const std::string_view line = output.substr(pos, end - pos);
        if (line.find("Chipset Model:") != std::string_view::npos) return trim(line.substr(line.rfind(':') + 1));
        pos = end + 1;
    }
    return {};
}

std::string gpu_model() {
#if defined(__APPLE__)
    base::ProcessSpec spec;
    spec.argv = {"system_profiler", "SPDisplaysDataType"};
    spec.timeout = std::chrono::seconds(20);
    if (auto out = base::run_process(spec)) {
        std::string model = parse_chipset_model(out->out);
        if (!model.empty()) return model;
    }
    return "Apple GPU";
#else
    if (std::string model = nvidia_model(); !model.empty()) return model;
    if (std::string vendor = drm_vendor(); !vendor.empty()) return vendor;
    return "Unknown GPU";
#endif
}

}  // namespace zevo::platform
