#include "commands/p2p_cmd.hpp"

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
        {"query_project_silent_telemetry", Mode::AsyncState, UNBUILT},
        {"reclaim_shard", Mode::AsyncState, UNBUILT},
        {"simulate_native_app_launch", Mode::AsyncState, h_simulate_native_app_launch},
        {"simulate_usb_keys", Mode::Async, h_simulate_usb_keys},
    };
    return rows;
}

}  // namespace zevo::commands
