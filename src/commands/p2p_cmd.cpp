#include "commands/p2p_cmd.hpp"

#include <fmt/format.h>

#include <cmath>
#include <string>

#include "memory/crypto_shield.hpp"
#include "models/model_fetcher.hpp"
#include "shards/weights.hpp"

namespace zevo::commands {

namespace {

// A list of texts from the engine, or the failure worded by the caller's
// prefixes (send failed, no answer); the engine's own text passes unchanged.
Result<std::vector<std::string>> ask_texts(const swarm::SwarmSender& tx, const char* kind,
                                           std::chrono::milliseconds limit, std::string_view send_failed,
                                           std::string_view reply_dropped) {
    using R = Result<std::vector<std::string>>;
    auto outcome = swarm::request_outcome(tx, kind, nullptr, limit);
    switch (outcome.failure) {
        case swarm::RequestFailure::SendFailed: return R::fail(std::string(send_failed) + outcome.channel_error);
        case swarm::RequestFailure::ReplyDropped: return R::fail(std::string(reply_dropped) + outcome.channel_error);
        case swarm::RequestFailure::None: break;
    }
    if (!outcome.answer) return R::fail(outcome.answer.error());
    const auto& v = outcome.answer.value();
    std::vector<std::string> out;
    if (!v.is_array()) return R::fail(std::string("swarm answer for ") + kind + ": expected a list of texts");
    for (const auto& e : v) {
        if (!e.is_string()) return R::fail(std::string("swarm answer for ") + kind + ": a list entry is not a text");
        out.push_back(e.get<std::string>());
    }
    return out;
}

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

InvokeResult h_query_project_silent_telemetry(Ctx& c) {
    const bool sleeping = memory::GLOBAL_SLEEP.load();
    Value out = Value::object();
    out["gpu_temp"] = float_value(read_cell(c.state.gpu_temp));
    out["hotspot_temp"] = float_value(read_cell(c.state.hotspot_temp));
    out["allocated_vram_gb"] = read_cell(c.state.allocated_vram_gb);
    out["local_credits"] = read_cell(c.state.local_credits);
    out["global_sleep"] = sleeping;
    out["usb_keys_present"] = !sleeping;
    out["native_app_active"] = read_cell(c.state.native_app_active);
    out["host_idle"] = read_cell(c.state.host_idle);
    return out;
}

}  // namespace

Result<std::vector<std::string>> get_routing_table_raw(const swarm::SwarmSender& tx, std::chrono::milliseconds limit) {
    return ask_texts(tx, "GetRoutingTable", limit, "Get routing table failed: ", "Channel response error: ");
}

std::vector<std::string> connected_peers_or_empty(const swarm::SwarmSender& tx, std::chrono::milliseconds limit) {
    auto peers = ask_texts(tx, "ListPeers", limit, "", "");
    return peers ? std::move(peers.value()) : std::vector<std::string>{};
}

std::vector<std::string> local_weight_names() { return shards::get_local_weights_internal(); }

commander::CognitiveStatusSnapshot collect_cognitive_status(const swarm::SwarmSender& tx,
                                                            std::chrono::milliseconds limit) {
    const auto peers = connected_peers_or_empty(tx, limit);
    return commander::build_cognitive_status(peers.size(), local_weight_names(),
                                             models::QWEN_DOWNLOAD_PROGRESS.load(std::memory_order_relaxed));
}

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
