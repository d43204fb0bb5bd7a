#include "platform/os_probe.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

#include "base/files.hpp"
#include "base/process.hpp"

namespace zevo::platform {

namespace fs = std::filesystem;

namespace {

std::mutex g_runner_mutex;
ToolRunner g_runner;

constexpr auto kToolTimeout = std::chrono::seconds(15);

std::optional<std::string> run_real(const std::vector<std::string>& argv) {
    base::ProcessSpec spec;
    spec.argv = argv;
    spec.timeout = kToolTimeout;
    spec.max_output_bytes = 4u << 20;
    auto out = base::run_process(spec);
    if (!out) return std::nullopt;
    return std::move(out.value().out);
}

std::string_view trim(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The text between the first ':' and the next one (or the end), trimmed.
std::string_view field_value(std::string_view line) {
    auto first = line.find(':');
    if (first == std::string_view::npos) return {};
    auto rest = line.substr(first + 1);
    auto next = rest.find(':');
    if (next != std::string_view::npos) rest = rest.substr(0, next);
    return trim(rest);
}

template <class F>
void for_each_line(std::string_view text, F&& fn) {
    while (!text.empty()) {
        auto nl = text.find('\n');
        fn(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::uint32_t round_to_u32(double v) {
    if (!(v > 0)) return 0;  // negative, zero and NaN
    double r = std::round(v);  // halves away from zero
    if (r >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(r);
}

}  // namespace

void set_tool_runner(ToolRunner runner) {
    std::lock_guard lock(g_runner_mutex);
    g_runner = std::move(runner);
}

std::optional<std::string> run_tool(const std::vector<std::string>& argv) {
    ToolRunner runner;
    {
        std::lock_guard lock(g_runner_mutex);
        runner = g_runner;
    }
    return runner ? runner(argv) : run_real(argv);
}

std::uint32_t parse_vram_value(std::string_view value) {
    const std::string v = lower(value);
    auto is_num = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
    auto start = std::find_if(v.begin(), v.end(), is_num);
    auto end = std::find_if_not(start, v.end(), is_num);
    double number = 0;
    if (start != end) {
        const char* b = &*start;
        const char* e = b + (end - start);
        double parsed = 0;
        auto [p, ec] = std::from_chars(b, e, parsed);
        if (ec == std::errc() && p == e) number = parsed;
    }
    if (v.find("mb") != std::string::npos) return round_to_u32(number / 1024.0);
    if (v.find("gb") != std::string::npos) return round_to_u32(number);
    return 0;
}

DisplayReport parse_displays_report(std::string_view output) {
    DisplayReport report;
    for_each_line(output, [&](std::string_view raw) {
        auto line = trim(raw);
        if (starts_with(line, "Chipset Model:")) {
            auto model = field_value(line);
            if (!model.empty() && !report.model) report.model = std::string(model);
        } else if (starts_with(line, "VRAM (Total):") || starts_with(line, "VRAM (Dynamic, Max):")) {
            report.vram_gb = parse_vram_value(field_value(line));
        }
    });
    return report;
}

std::optional<std::uint64_t> parse_memsize(std::string_view output) {
    auto s = trim(output);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return parse_u64(s);
}

std::optional<std::uint64_t> parse_meminfo_total(std::string_view meminfo) {
    std::optional<std::uint64_t> total;
    for_each_line(meminfo, [&](std::string_view line) {
        if (total || !starts_with(line, "MemTotal:")) return;
        auto rest = trim(line.substr(9));
        auto sp = rest.find(' ');
        auto number = parse_u64(rest.substr(0, sp));
        if (!number) return;
        auto unit = sp == std::string_view::npos ? std::string_view{} : trim(rest.substr(sp));
        if (unit == "kB" || unit == "KB" || unit == "kb") {
            if (*number > std::numeric_limits<std::uint64_t>::max() / 1024) return;
            total = *number * 1024;
        } else if (unit.empty()) {
            total = *number;
        }
    });
    return total;
}

std::optional<std::uint64_t> system_memory_bytes() {
#ifdef __APPLE__
    auto out = run_tool({"sysctl", "-n", "hw.memsize"});
    if (!out) return std::nullopt;
    return parse_memsize(*out);
#else
    auto text = base::read_file("/proc/meminfo");
    if (!text) return std::nullopt;
    return parse_meminfo_total(text.value());
#endif
}

PciVendor pci_vendor_from_id(std::string_view hex_id) {
    auto id = lower(trim(hex_id));
    if (id == "0x10de") return PciVendor::Nvidia;
    if (id == "0x1002" || id == "0x1022") return PciVendor::Amd;
    if (id == "0x8086") return PciVendor::Intel;
    return PciVendor::Other;
}

std::vector<DrmCard> read_drm_cards(const fs::path& drm_dir) {
    std::vector<std::pair<std::string, DrmCard>> found;
    std::error_code ec;
    for (fs::directory_iterator it(drm_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!starts_with(name, "card") || name.size() == 4 ||
            !std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;  // connectors such as card0-HDMI-A-1
        const fs::path device = it->path() / "device";
        auto vendor = base::read_file(device / "vendor");
        if (!vendor) continue;
        DrmCard card;
        card.vendor = pci_vendor_from_id(vendor.value());
        auto vram = base::read_file(device / "mem_info_vram_total");
        if (vram) card.vram_bytes = parse_u64(trim(vram.value()));
        found.emplace_back(name, card);
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return a.first.size() != b.first.size() ? a.first.size() < b.first.size() : a.first < b.first;
    });
    std::vector<DrmCard> cards;
    for (auto& [name, card] : found) cards.push_back(card);
    return cards;
}

std::vector<PciDisplay> parse_lspci_displays(std::string_view output) {
    static constexpr std::string_view kClasses[] = {"VGA compatible controller: ", "3D controller: ",
                                                    "Display controller: "};
    std::vector<PciDisplay> displays;
    for_each_line(output, [&](std::string_view line) {
        for (auto cls : kClasses) {
            auto at = line.find(cls);
            if (at == std::string_view::npos) continue;
            auto name = line.substr(at + cls.size());
            if (auto rev = name.find(" (rev "); rev != std::string_view::npos) name = name.substr(0, rev);
            if (auto prog = name.find(" (prog-if "); prog != std::string_view::npos) name = name.substr(0, prog);
            name = trim(name);
            if (!name.empty()) displays.push_back({std::string(name), cls == kClasses[1]});
            return;
        }
    });
    return displays;
}

std::optional<std::uint64_t> parse_nvidia_smi_total(std::string_view output) {
    std::optional<std::uint64_t> total;
    for_each_line(output, [&](std::string_view line) {
        if (total) return;
        auto v = trim(line);
        if (auto sp = v.find(' '); sp != std::string_view::npos) v = v.substr(0, sp);  // "24576 MiB"
        if (auto mib = parse_u64(v); mib && *mib <= (std::numeric_limits<std::uint64_t>::max() >> 20))
            total = *mib << 20;
    });
    return total;
}

namespace {
PciVendor vendor_of_name(std::string_view name) {
    const std::string n = lower(name);
    if (n.find("nvidia") != std::string::npos) return PciVendor::Nvidia;
    if (n.find("advanced micro devices") != std::string::npos || n.find("amd") != std::string::npos ||
        n.find("ati technologies") != std::string::npos || n.find("radeon") != std::string::npos)
        return PciVendor::Amd;
    if (n.find("intel") != std::string::npos) return PciVendor::Intel;
    return PciVendor::Other;
}
bool discrete(PciVendor v) { return v == PciVendor::Nvidia || v == PciVendor::Amd; }
}  // namespace

LinuxGpu probe_linux_gpu(const fs::path& drm_dir) {
    LinuxGpu gpu;
    const auto cards = read_drm_cards(drm_dir);
    std::vector<PciDisplay> displays;
    if (auto out = run_tool({"lspci"})) displays = parse_lspci_displays(*out);

    // A discrete card before an integrated one, else the first listed.
    const PciDisplay* chosen = nullptr;
    for (const auto& d : displays)
        if (discrete(vendor_of_name(d.name))) {
            chosen = &d;
            break;
        }
    if (!chosen && !displays.empty()) chosen = &displays.front();
    if (chosen) {
        gpu.model = chosen->name;
        gpu.vendor = vendor_of_name(chosen->name);
    }
    if (gpu.vendor == PciVendor::Other) {
        for (const auto& c : cards)
            if (discrete(c.vendor)) {
                gpu.vendor = c.vendor;
                break;
            }
        if (gpu.vendor == PciVendor::Other && !cards.empty()) gpu.vendor = cards.front().vendor;
    }

    if (gpu.vendor == PciVendor::Amd) {
        for (const auto& c : cards)
            if (c.vendor == PciVendor::Amd && c.vram_bytes) {
                gpu.vram_bytes = *c.vram_bytes;
                break;
            }
    } else if (gpu.vendor == PciVendor::Nvidia) {
        auto out = run_tool({"nvidia-smi", "--query-gpu=memory.total", "--format=csv,noheader,nounits"});
        if (out)
            if (auto total = parse_nvidia_smi_total(*out)) gpu.vram_bytes = *total;
    }
    return gpu;
}

}  // namespace zevo::platform
