/*
 * Answers the metrics and telemetry requests by reading the node's shared state cells at request
 * time, so nothing here runs in the background. The metrics route copies those readings into
 * process-wide gauges and then gathers the registry, while the telemetry route builds a JSON
 * record directly. Both take the GPU memory size from one mutex-guarded cache, the state this code
 * keeps between requests.
 */
#include "http/routes/telemetry.hpp"

#include <cmath>
#include <limits>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "commands/node_cmd.hpp"
#include "commands/p2p_cmd.hpp"
#include "http/gates.hpp"
#include "http/metrics.hpp"
#include "memory/crypto_shield.hpp"
#include "models/model_fetcher.hpp"
#include "platform/os_probe.hpp"

namespace zevo::http {

namespace {
struct GpuCache {
    std::mutex mutex;
    // Empty until the first probe and again after a reset; vram_gb means nothing while it is
    // empty.
    std::optional<std::chrono::steady_clock::time_point> at;
    std::uint32_t vram_gb = 0;
};
GpuCache& gpu_cache() {
    static GpuCache cache;
    return cache;
}

// A 32-bit cell widened to 64 bits; null when not finite.
nlohmann::json widened(float f) {
    if (!std::isfinite(f)) return nullptr;
    return static_cast<double>(f);
}
}  // namespace

std::uint32_t cached_vram_gb() {
    auto& c = gpu_cache();
    std::lock_guard lock(c.mutex);  // one probe at a time; the others take its value
    const auto now = std::chrono::steady_clock::now();
    // The age limit is exclusive: with 60 seconds, a value 59 seconds old is reused and one
    // exactly 60 seconds old is probed again.
    if (!c.at || now - *c.at >= kGpuProbeCache) {
        c.vram_gb = detected_vram_gb();
        // The clock is read again because the probe may be slow; its duration does not count
        // against the value's lifetime.
        c.at = std::chrono::steady_clock::now();
    }
    return c.vram_gb;
}

void forget_cached_vram() {
    auto& c = gpu_cache();
    std::lock_guard lock(c.mutex);
    c.at.reset();
}

std::string machine_memory_text() {
    const auto bytes = platform::system_memory_bytes();
    if (!bytes || *bytes == 0) return "16 GB";
    constexpr std::uint64_t kGiB = 1ull << 30;
    // Adding half a GiB before the division rounds to nearest: 15.6 GiB gives 16 and 15.4 gives
    // 15. A machine under half a GiB would give 0, so 1 is the floor.
    const std::uint64_t gb = std::max<std::uint64_t>(1, (*bytes + kGiB / 2) / kGiB);
    return std::to_string(gb) + " GB";
}

Answer route_metrics(const Request& req) {
    auto& m = node_metrics();
    const auto& s = req.state;
    m.vram_allocated_gb.set(static_cast<double>(read_cell(s.allocated_vram_gb)));
    m.vram_total_gb.set(static_cast<double>(cached_vram_gb()));
    // The gauge is signed; a balance above the int64 maximum is held at that maximum instead of
    // turning negative in the cast.
    const std::uint64_t credits = read_cell(s.local_credits);
    m.local_credits.set(static_cast<std::int64_t>(
        std::min<std::uint64_t>(credits, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))));
    m.gpu_temp_celsius.set(static_cast<double>(read_cell(s.gpu_temp)));
    const auto peers = commands::connected_peers_or_empty(s.swarm_tx, kTelemetrySwarmLimit);
    m.peers_total.set(static_cast<std::int64_t>(peers.size()));
    // Gathering comes last, since it reports whatever the gauges hold at that moment.
    return metrics_response(encode_text(metrics_registry().gather()));
}

Answer route_telemetry(const Request& req) {
    const auto& s = req.state;
    nlohmann::json out;
    // One reading of the peers and the weights serves the whole answer (the
    // cognitive status counts the same peers): one engine request and one
    // folder listing fewer per answer.
    const auto peers = commands::connected_peers_or_empty(s.swarm_tx, kTelemetrySwarmLimit);
    const auto weights = commands::local_weight_names();
    out["peers"] = peers;
    out["weights"] = weights;
    out["node_info"] = {{"peer_id", commands::local_peer_id().value_or("OFFLINE")},
                        {"listen_addresses", commands::local_listen_addresses()},
                        {"cores", commands::available_cores()},
                        {"memory", machine_memory_text()}};
    auto table = commands::get_routing_table_raw(s.swarm_tx, kTelemetrySwarmLimit);
    out["routing_table"] = table ? std::move(table.value()) : std::vector<std::string>{};
    out["gpu_temp"] = widened(read_cell(s.gpu_temp));
    out["hotspot_temp"] = widened(read_cell(s.hotspot_temp));
    out["allocated_vram_gb"] = read_cell(s.allocated_vram_gb);
    out["local_credits"] = read_cell(s.local_credits);
    out["global_sleep"] = memory::GLOBAL_SLEEP.load();
    out["native_app_active"] = read_cell(s.native_app_active);
    out["host_idle"] = read_cell(s.host_idle);
    out["total_vram_gb"] = cached_vram_gb();
    // Read once, so that the cognitive status and the progress field agree within one answer.
    const auto progress = models::QWEN_DOWNLOAD_PROGRESS.load(std::memory_order_relaxed);
    out["cognitive_status"] = nlohmann::json::parse(
        commander::to_json(commander::build_cognitive_status(peers.size(), weights, progress)).dump());
    out["qwen_download_progress"] = progress;
    out["online_users"] = online_users_count();
    // Bytes that are not valid UTF-8, for example in a weight file name, become replacement
    // characters; the default handler would throw and lose the whole answer.
    return json_response("200 OK", out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace zevo::http
