/*
 * Gathers facts about the host: memory, graphics card, processor load, battery, network, front
 * window and temperatures. The work is split between parse functions, which see only text, and
 * query or probe functions, which read files or run tools and feed the parsers. Tools are started
 * through run_tool, where a runner set under a mutex can stand in for real processes. Failures are
 * not reported as errors: a missing tool, file or field ends as nullopt, zero, false or an empty
 * value.
 */
#include "platform/os_probe.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "base/process.hpp"

namespace zevo::platform {

namespace fs = std::filesystem;

namespace {

std::mutex g_runner_mutex;
ToolRunner g_runner;

constexpr auto kToolTimeout = std::chrono::seconds(15);

std::optional<std::string> run_real(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    base::ProcessSpec spec;
    spec.argv = argv;
    spec.timeout = timeout;
    spec.max_output_bytes = 4u << 20;
    auto out = base::run_process(spec);
    if (!out) return std::nullopt;
    // Neither the exit status nor a timeout is looked at, so a caller may receive partial or empty
    // text and has to parse it with that in mind.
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
    // A newline at the very end yields no extra empty line, but blank lines in between are passed
    // on, and a '\r' stays on its line. The callback cannot stop the loop, which is why callbacks
    // that want the first match test whether they already have one.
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
    // The whole text must be one number: "12x", "12 " and "+12" are refused, and so is a value
    // beyond 64 bits.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::uint32_t round_to_u32(double v) {
    if (!(v > 0)) return 0;  // negative, zero and NaN
    double r = std::round(v);  // halves away from zero
    // Converting a double that does not fit the integer type is undefined behaviour, so large
    // values are pinned to the maximum before the cast.
    if (r >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(r);
}

}  // namespace

void set_tool_runner(ToolRunner runner) {
    std::lock_guard lock(g_runner_mutex);
    g_runner = std::move(runner);
}

std::optional<std::string> run_tool(const std::vector<std::string>& argv) { return run_tool(argv, kToolTimeout); }

std::optional<std::string> run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    // The runner is copied under the lock and called after it is released, so a slow runner holds
    // up nobody and may itself call set_tool_runner. A replacement runner is not told the timeout.
    ToolRunner runner;
    {
        std::lock_guard lock(g_runner_mutex);
        runner = g_runner;
    }
    return runner ? runner(argv) : run_real(argv, timeout);
}

// Reads the first run of digits and dots and scales it by the unit found anywhere in the text: "8
// GB" gives 8, and "1536 MB" gives 1.5, rounded to 2. A run that is not one number, such as
// "1.2.3", counts as 0, and so does a value without a unit.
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
    // The first model that is not empty is kept, while each VRAM line replaces the figure before
    // it.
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
    // std::from_chars does not accept a leading '+', so one is taken off first.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return parse_u64(s);
}

std::optional<std::uint64_t> parse_meminfo_total(std::string_view meminfo) {
    std::optional<std::uint64_t> total;
    for_each_line(meminfo, [&](std::string_view line) {
        if (total || !starts_with(line, "MemTotal:")) return;
        // Nine is the length of "MemTotal:". For "MemTotal: 16384 kB" the number is 16384 and the
        // result 16777216 bytes.
        auto rest = trim(line.substr(9));
        auto sp = rest.find(' ');
        auto number = parse_u64(rest.substr(0, sp));
        if (!number) return;
        auto unit = sp == std::string_view::npos ? std::string_view{} : trim(rest.substr(sp));
        if (unit == "kB" || unit == "KB" || unit == "kb") {
            // A count that would wrap when multiplied is ignored. Like an unknown unit, it leaves
            // the total unset.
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
    // The files this is fed from end in a newline, hence the trim. The "0x" is required: a bare
    // "10de" counts as Other.
    auto id = lower(trim(hex_id));
    if (id == "0x10de") return PciVendor::Nvidia;
    if (id == "0x1002" || id == "0x1022") return PciVendor::Amd;
    if (id == "0x8086") return PciVendor::Intel;
    return PciVendor::Other;
}

std::vector<DrmCard> read_drm_cards(const fs::path& drm_dir) {
    std::vector<std::pair<std::string, DrmCard>> found;
    std::error_code ec;
    // With an error code in place of exceptions, a missing folder simply gives an empty list, and
    // an error midway keeps the cards found so far.
    for (fs::directory_iterator it(drm_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The size test drops a bare "card", for which all_of over no characters would be true.
        if (!starts_with(name, "card") || name.size() == 4 ||
            !std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;  // connectors such as card0-HDMI-A-1
        const fs::path device = it->path() / "device";
        auto vendor = base::read_file(device / "vendor");
        if (!vendor) continue;
        DrmCard card;
        card.vendor = pci_vendor_from_id(vendor.value());
        auto vram = base::read_file(device / "mem_info_vram_total");
        // Left unset when the file is missing or not a plain number, so that an unknown size
        // differs from a size of 0.
        if (vram) card.vram_bytes = parse_u64(trim(vram.value()));
        found.emplace_back(name, card);
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        // Shorter names first, then by text, gives numeric order: card2 comes before card10, which
        // a plain text sort would reverse.
        return a.first.size() != b.first.size() ? a.first.size() < b.first.size() : a.first < b.first;
    });
    std::vector<DrmCard> cards;
    for (auto& [name, card] : found) cards.push_back(card);
    return cards;
}

// Takes the text after the class label and cuts the revision and interface notes: "01:00.0 3D
// controller: Name X (rev a1)" gives "Name X". A line adds at most one entry.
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
            // The flag is true for the second label, "3D controller: ", so the order of kClasses
            // matters.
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
        // The first line that reads as a number wins, and the bound keeps the shift from losing
        // high bits: "24576" gives 25769803776 bytes.
        if (auto mib = parse_u64(v); mib && *mib <= (std::numeric_limits<std::uint64_t>::max() >> 20))
            total = *mib << 20;
    });
    return total;
}

namespace {
PciVendor vendor_of_name(std::string_view name) {
    // Looks for substrings in a fixed order, and the first hit decides. The longer "ati
    // technologies" is needed because "ati" alone also occurs in "Corporation".
    const std::string n = lower(name);
    if (n.find("nvidia") != std::string::npos) return PciVendor::Nvidia;
    if (n.find("advanced micro devices") != std::string::npos || n.find("amd") != std::string::npos ||
        n.find("ati technologies") != std::string::npos || n.find("radeon") != std::string::npos)
        return PciVendor::Amd;
    if (n.find("intel") != std::string::npos) return PciVendor::Intel;
    return PciVendor::Other;
}
// Judged by the vendor alone, so an AMD unit built into a processor counts as discrete as well.
bool discrete(PciVendor v) { return v == PciVendor::Nvidia || v == PciVendor::Amd; }
}  // namespace

// Joins several sources. lspci supplies the model and, through the name, the vendor; the card
// folders supply the vendor when the name does not tell it, and the memory size for AMD;
// nvidia-smi supplies the memory size for Nvidia. For other vendors the memory field keeps its
// initial value.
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
    // Still no known vendor, for instance because lspci is absent: the IDs in the card folders
    // decide, again with a discrete card ahead of the first one.
    if (gpu.vendor == PciVendor::Other) {
        for (const auto& c : cards)
            if (discrete(c.vendor)) {
                gpu.vendor = c.vendor;
                break;
            }
        if (gpu.vendor == PciVendor::Other && !cards.empty()) gpu.vendor = cards.front().vendor;
    }

    if (gpu.vendor == PciVendor::Amd) {
        // The first AMD card with a known size is used. It is matched to the model by vendor, not
        // by name.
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

namespace {

// The run of digits and '.' that ends right before `pos`, read as a float.
float number_before(std::string_view line, std::size_t pos) {
    // In "12.5% user" with pos at the '%', start walks back to the '1' and 12.5 is read. With no
    // digits before pos the range is empty, parsing fails and the result is 0.
    std::size_t start = pos;
    while (start > 0 && ((line[start - 1] >= '0' && line[start - 1] <= '9') || line[start - 1] == '.')) --start;
    float v = 0;
    auto [p, ec] = std::from_chars(line.data() + start, line.data() + pos, v);
    if (ec != std::errc() || p != line.data() + pos) return 0;
    return v;
}

std::string read_small(const fs::path& path) {
    auto text = base::read_file(path);
    // A file that cannot be read and an empty one give the same empty string, so callers treat
    // both as "not stated".
    return text ? std::string(trim(*text)) : std::string();
}

std::optional<double> read_number(const fs::path& path) {
    auto text = read_small(path);
    if (text.empty()) return std::nullopt;
    double v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace

// Adds the user and system shares of the first "CPU usage:" line: "CPU usage: 10.5% user, 4.5%
// sys, 85.0% idle" gives 15. A share that is not found adds nothing.
float parse_top_cpu(std::string_view output) {
    std::optional<std::string_view> cpu_line;
    for_each_line(output, [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!cpu_line && line.find("CPU usage:") != std::string_view::npos) cpu_line = line;
    });
    if (!cpu_line) return 0;
    float total = 0;
    for (std::string_view marker : {"% user", "% sys"}) {
        auto at = cpu_line->find(marker);
        if (at != std::string_view::npos) total += number_before(*cpu_line, at);
    }
    return total;
}

BatteryStatus parse_pmset_batt(std::string_view output) {
    BatteryStatus b;
    // Set before the percentage is looked for, so the power source is reported even when no '%'
    // follows.
    b.on_battery = output.find("Battery Power") != std::string_view::npos;
    auto pct = output.find('%');
    if (pct == std::string_view::npos) return b;
    std::size_t start = pct;
    while (start > 0 && output[start - 1] >= '0' && output[start - 1] <= '9') --start;
    auto v = parse_u64(output.substr(start, pct - start));
    // A number too large for the byte is dropped instead of wrapping round; the percentage then
    // keeps its initial value.
    if (v && *v <= 255) b.percent = static_cast<std::uint8_t>(*v);
    return b;
}

std::string parse_route_interface(std::string_view output) {
    std::string iface;
    for_each_line(output, [&](std::string_view line) {
        auto t = trim(line);
        // There is no test for an earlier hit, so the last "interface:" line wins.
        if (starts_with(t, "interface:")) iface = std::string(trim(t.substr(t.rfind(':') + 1)));
    });
    return iface;
}

bool is_metered_network_name(std::string_view ssid) {
    // A guess from words often found in the names of phone hotspots. A hit anywhere in the name
    // counts, whatever its case, so "My-iPhone-2" matches.
    const std::string name = lower(ssid);
    for (const char* word : {"iphone", "hotspot", "mobile", "handy", "galaxy", "pixel", "personal", "tether"})
        if (name.find(word) != std::string::npos) return true;
    return false;
}

bool parse_ipconfig_metered(std::string_view output) {
    bool metered = false;
    for_each_line(output, [&](std::string_view line) {
        // A "BSSID :" line passes this test too, but what follows its last ':' is a single hex
        // pair, which contains none of the words.
        if (line.find("SSID :") != std::string_view::npos)
            metered = metered || is_metered_network_name(trim(line.substr(line.rfind(':') + 1)));
    });
    return metered;
}

std::optional<CpuTimes> parse_proc_stat(std::string_view text) {
    std::optional<CpuTimes> out;
    for_each_line(text, [&](std::string_view line) {
        // The blank after "cpu" selects the line for all cores together and keeps out "cpu0",
        // "cpu1" and so on.
        if (out || !starts_with(line, "cpu ")) return;
        std::vector<std::uint64_t> fields;
        line.remove_prefix(4);
        while (true) {
            line = trim(line);
            if (line.empty()) break;
            auto end = line.find(' ');
            auto v = parse_u64(line.substr(0, end));
            if (!v) return;
            fields.push_back(*v);
            if (end == std::string_view::npos) break;
            // The separating blank stays in front and is trimmed at the top of the next round, so
            // runs of blanks do not matter.
            line.remove_prefix(end);
        }
        // Four fields reach as far as idle, the least needed to tell busy time from the total.
        if (fields.size() < 4) return;
        CpuTimes t;
        // user nice system idle iowait irq softirq steal (guest time is inside user already)
        for (std::size_t i = 0; i < fields.size() && i < 8; ++i) {
            t.total += fields[i];
            // Indexes 3 and 4 are idle and iowait, which count towards the total alone. "cpu 10 0
            // 5 80 5" gives a total of 100 and a busy time of 15.
            if (i != 3 && i != 4) t.busy += fields[i];
        }
        out = t;
    });
    return out;
}

float cpu_percent_between(const CpuTimes& a, const CpuTimes& b) {
    // Equal totals would divide by zero, and counters that went backwards would wrap in the
    // unsigned subtraction. From busy 15 of 100 to busy 45 of 200 the result is 30.
    if (b.total <= a.total || b.busy < a.busy) return 0;
    return static_cast<float>(100.0 * static_cast<double>(b.busy - a.busy) / static_cast<double>(b.total - a.total));
}

float query_cpu_usage(const fs::path& proc_stat, std::chrono::milliseconds gap) {
    auto first = parse_proc_stat(base::read_file(proc_stat).value_or(""));
    if (!first) return 0;
    // The counters only ever add up, so load needs two readings. The calling thread is blocked for
    // the whole gap.
    std::this_thread::sleep_for(gap);
    auto second = parse_proc_stat(base::read_file(proc_stat).value_or(""));
    return second ? cpu_percent_between(*first, *second) : 0;
}

BatteryStatus query_battery_status(const fs::path& dir) {
    std::error_code ec;
    std::vector<fs::path> supplies;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) supplies.push_back(it->path());
    // Directory order is unspecified; sorting makes the same battery come first on each call.
    std::sort(supplies.begin(), supplies.end());
    for (const auto& s : supplies) {
        if (read_small(s / "type") != "Battery") continue;
        if (!read_small(s / "scope").empty() && read_small(s / "scope") != "System") continue;  // a mouse, a pen
        BatteryStatus b;
        // Other states, such as "Charging" or "Full", count as mains power.
        b.on_battery = read_small(s / "status") == "Discharging";
        if (auto capacity = read_number(s / "capacity"); capacity && *capacity >= 0 && *capacity <= 255)
            b.percent = static_cast<std::uint8_t>(*capacity);
        // The first system battery decides, even if its capacity could not be read.
        return b;
    }
    return {};
}

std::string default_route_interface(std::string_view table) {
    std::string iface;
    bool header = true;
    for_each_line(table, [&](std::string_view line) {
        // The first line holds the column titles and is skipped without being looked at.
        if (header) {
            header = false;
            return;
        }
        if (!iface.empty()) return;
        std::vector<std::string_view> cols;
        std::size_t pos = 0;
        while (pos < line.size()) {
            auto start = line.find_first_not_of(" \t", pos);
            if (start == std::string_view::npos) break;
            auto end = line.find_first_of(" \t", start);
            cols.push_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
            pos = end == std::string_view::npos ? line.size() : end;
        }
        // Iface Destination Gateway Flags RefCnt Use Metric Mask ...: a default route has
        // destination and mask 0 and is up (flag 0x1).
        if (cols.size() >= 8 && cols[1] == "00000000" && cols[7] == "00000000") {
            unsigned flags = 0;
            // The flags are hexadecimal text: "0003" has the lowest bit set, so the route is up.
            // Text that does not parse leaves 0, and the route is passed over.
            std::from_chars(cols[3].data(), cols[3].data() + cols[3].size(), flags, 16);
            if (flags & 1u) iface = std::string(cols[0]);
        }
    });
    return iface;
}

std::string parse_iw_ssid(std::string_view output) {
    std::string ssid;
    for_each_line(output, [&](std::string_view line) {
        auto t = trim(line);
        // Cuts off the five characters of "SSID:" rather than searching for the last ':', so a
        // network name that contains colons stays whole.
        if (ssid.empty() && starts_with(t, "SSID:")) ssid = std::string(trim(t.substr(5)));
    });
    return ssid;
}

// Asks nmcli about the interface of the default route and falls back to guessing from the wireless
// network's name. The limit applies to each tool run separately, so the call may take about twice
// as long. Without a default route the answer is false and no tool is run.
bool query_metered_status(const fs::path& proc_net_route, std::chrono::milliseconds limit) {
    const std::string iface = default_route_interface(base::read_file(proc_net_route).value_or(""));
    if (iface.empty()) return false;
    if (auto nm = run_tool({"nmcli", "-t", "-g", "GENERAL.METERED", "device", "show", iface}, limit)) {
        const std::string answer = lower(trim(*nm));
        // Testing the prefix accepts an answer with more words after the yes or no. Anything else,
        // such as "unknown", goes on to the iw check.
        if (starts_with(answer, "yes")) return true;
        if (starts_with(answer, "no")) return false;
    }
    auto link = run_tool({"iw", "dev", iface, "link"}, limit);
    return link && is_metered_network_name(parse_iw_ssid(*link));
}

std::string parse_active_window_id(std::string_view output) {
    auto hash = output.find('#');
    if (hash == std::string_view::npos) return {};
    auto id = trim(output.substr(hash + 1));
    // Keeps the first ID of a list: "window id # 0x3a00007, 0x0" gives "0x3a00007". An ID of 0x0
    // means that no window is active.
    id = id.substr(0, id.find_first_of(", \t\n"));
    if (!starts_with(id, "0x") || id == "0x0") return {};
    return std::string(id);
}

std::string parse_wm_class(std::string_view output) {
    // WM_CLASS(STRING) = "instance", "Class"
    std::vector<std::string> strings;
    // Collects the quoted strings after the '='. Without a '=' the loop never starts and the
    // result is empty.
    std::size_t pos = output.find('=');
    while (pos != std::string_view::npos) {
        auto open = output.find('"', pos);
        if (open == std::string_view::npos) break;
        auto close = output.find('"', open + 1);
        if (close == std::string_view::npos) break;
        strings.emplace_back(output.substr(open + 1, close - open - 1));
        pos = close + 1;
    }
    // The second string names the application's class: `"term", "Term"` gives Term. A lone string
    // is used as it is.
    if (strings.size() >= 2) return strings[1];
    return strings.empty() ? std::string() : strings[0];
}

std::string query_frontmost_app(std::chrono::milliseconds limit) {
    auto display = std::getenv("DISPLAY");
    // xprop needs an X display to ask, so without one no process is started.
    if (!display || !*display) return {};
    auto root = run_tool({"xprop", "-root", "_NET_ACTIVE_WINDOW"}, limit);
    if (!root) return {};
    const std::string id = parse_active_window_id(*root);
    if (id.empty()) return {};
    auto cls = run_tool({"xprop", "-id", id, "WM_CLASS"}, limit);
    return cls ? parse_wm_class(*cls) : std::string();
}

// Tries the amdgpu sensors first and runs nvidia-smi only if none of them gave a usable reading,
// which spares a process on machines with such a card.
GpuTemps query_gpu_temps(const fs::path& hwmon_dir, std::chrono::milliseconds limit) {
    std::error_code ec;
    std::vector<fs::path> monitors;
    for (fs::directory_iterator it(hwmon_dir, ec), end; !ec && it != end; it.increment(ec)) monitors.push_back(it->path());
    std::sort(monitors.begin(), monitors.end());
    for (const auto& m : monitors) {
        if (read_small(m / "name") != "amdgpu") continue;
        GpuTemps t;
        for (int i = 1; i <= 8; ++i) {
            const std::string label = read_small(m / ("temp" + std::to_string(i) + "_label"));
            auto milli = read_number(m / ("temp" + std::to_string(i) + "_input"));
            if (!milli) continue;
            // The label, not the number in the file name, tells which sensor it is. Readings are
            // in thousandths of a degree: 45000 becomes 45.
            if (label == "edge") {
                t.gpu = static_cast<float>(*milli / 1000.0);
                t.measured = true;
            } else if (label == "junction") {
                t.hotspot = static_cast<float>(*milli / 1000.0);
                t.measured = true;
            }
        }
        // A monitor with neither label is passed over in favour of the next; one of the two
        // readings is enough.
        if (t.measured) return t;
    }
    if (auto out = run_tool({"nvidia-smi", "--query-gpu=temperature.gpu", "--format=csv,noheader,nounits"}, limit)) {
        std::string_view first = trim(*out);
        // The tool prints one line for each card; the first is used.
        first = trim(first.substr(0, first.find('\n')));
        float v = 0;
        auto [p, ec2] = std::from_chars(first.data(), first.data() + first.size(), v);
        // This query yields one temperature, so the last field is set to 0.
        if (ec2 == std::errc() && p == first.data() + first.size() && !first.empty()) return {true, v, 0};
    }
    return {};
}

}  // namespace zevo::platform
