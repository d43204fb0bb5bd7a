/*
 * Reads the machine's identifier afresh on each call, without caching it. platform_machine_id
 * returns the override if one is set; otherwise it parses a tool's output on macOS or trims a
 * file's content elsewhere. The override is shared between threads and guarded by a mutex.
 */
#include "platform/machine_id.hpp"

#include <chrono>
#include <mutex>

#include "base/files.hpp"
#include "base/process.hpp"

namespace zevo::platform {

namespace {
std::mutex g_mutex;
// The outer optional tells whether an override is set, the inner one is the answer it gives, so an
// override can also stand for a machine without an identifier.
std::optional<std::optional<std::string>> g_override;

std::string_view trim(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}
}  // namespace

std::optional<std::string> parse_ioreg_platform_uuid(std::string_view output) {
    std::size_t pos = 0;
    while (pos <= output.size()) {
        std::size_t end = output.find('\n', pos);
        if (end == std::string_view::npos) end = output.size();
        std::string_view line = output.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find("IOPlatformUUID") != std::string_view::npos) {
            // A line `"IOPlatformUUID" = "AB-12"` yields AB-12; a line without '=' is taken whole.
            const auto eq = line.rfind('=');
            std::string_view value = eq == std::string_view::npos ? line : line.substr(eq + 1);
            std::string out;
            for (char c : trim(value))
                if (c != '"') out.push_back(c);
            return out;
        }
        if (end == output.size()) break;
        pos = end + 1;
    }
    return std::nullopt;
}

void set_machine_id_override(std::optional<std::optional<std::string>> value) {
    std::lock_guard lock(g_mutex);
    g_override = std::move(value);
}

std::optional<std::string> platform_machine_id() {
    {
        std::lock_guard lock(g_mutex);
        // Returned as set: the check for an empty value below applies to the platform's own
        // answer.
        if (g_override) return *g_override;
    }
#if defined(__APPLE__)
    base::ProcessSpec spec;
    spec.argv = {"/usr/sbin/ioreg", "-rd1", "-c", "IOPlatformExpertDevice"};
    spec.timeout = std::chrono::seconds(10);
    auto out = base::run_process(spec);
    if (!out) return std::nullopt;
    auto uuid = parse_ioreg_platform_uuid(out->out);
#else
    auto content = base::read_file("/etc/machine-id");
    if (!content) return std::nullopt;
    std::optional<std::string> uuid = std::string(trim(*content));
#endif
    if (!uuid || uuid->empty()) return std::nullopt;
    return uuid;
}

}  // namespace zevo::platform
