#include "commands/p2p_cmd.hpp"

#include <fmt/format.h>

#include <cmath>
#include <string>

#include "memory/crypto_shield.hpp"

namespace zevo::commands {

namespace {

constexpr const char* kSimulatorRetired = "Simulator endpoints decommissioned in live mode";

InvokeResult h_simulate_native_app_launch(Ctx& c) {
    ARG(active, c.args.boolean("active"));
    (void)active;
    return InvokeResult::fail(kSimulatorRetired);
}

InvokeResult h_simulate_usb_keys(Ctx& c) {
    ARG(present, c.args.boolean("present"));
    (void)present;
    return InvokeResult::fail(kSimulatorRetired);
}

// A 32-bit float in its shortest decimal form (45.3 stays 45.3); null when not finite.
Value float_value(float f) {
    if (!std::isfinite(f)) return nullptr;
    return std::stod(fmt::format("{}", f));
}

template <class T>
T cell_value(const Cell<T>& cell) {
    return cell ? cell->load() : T{};
}

InvokeResult h_query_project_silent_telemetry(Ctx& c) {
    const bool sleeping = memory::GLOBAL_SLEEP.load();
    Value out = Value::object();
    out["gpu_temp"] = float_value(cell_value(c.state.gpu_temp));
    out["hotspot_temp"] = float_value(cell_value(c.state.hotspot_temp));
    out["allocated_vram_gb"] = cell_value(c.state.allocated_vram_gb);
    out["local_credits"] = cell_value(c.state.local_credits);
    out["global_sleep"] = sleeping;
    out["usb_keys_present"] = !sleeping;
    out["native_app_active"] = cell_value(c.state.native_app_active);
    out["host_idle"] = cell_value(c.state.host_idle);
    return out;
}

}  // namespace

const std::vector<Row>& p2p_rows() {
    static const std::vector<Row> rows = {
        {"bootstrap_peer", Mode::AsyncState, UNBUILT},
        {"connect_external_peer", Mode::AsyncState, UNBUILT},
        {"find_shard_hosts", Mode::AsyncState, UNBUILT},
        {"find_shard_providers", Mode::AsyncState, UNBUILT},
        {"get_cognitive_status", Mode::AsyncState, UNBUILT},
        {"get_local_shard_ids", Mode::AsyncState, UNBUILT},
        {"get_p2p_peers", Mode::AsyncState, UNBUILT},
        {"get_peer_for_expert", Mode::AsyncState, UNBUILT},
        {"get_routing_table", Mode::AsyncState, UNBUILT},
        {"get_shard_distribution", Mode::AsyncState, UNBUILT},
        {"publish_agent_prompt", Mode::AsyncState, UNBUILT},
        {"publish_federated_bundle", Mode::AsyncState, UNBUILT},
        {"publish_inference_data", Mode::AsyncState, UNBUILT},
        {"publish_multimodal_request", Mode::AsyncState, UNBUILT},
        {"query_project_silent_telemetry", Mode::AsyncState, h_query_project_silent_telemetry},
        {"reclaim_shard", Mode::AsyncState, UNBUILT},
        {"simulate_native_app_launch", Mode::AsyncState, h_simulate_native_app_launch},
        {"simulate_usb_keys", Mode::Async, h_simulate_usb_keys},
    };
    return rows;
}

}  // namespace zevo::commands
