/*
 * Turns page requests into commands for the swarm engine and checks what comes back before it
 * reaches the page. Two helpers carry the queue traffic sent from here: one waits for an answer
 * under a single deadline, the other is done as soon as the command is queued. Handlers read their
 * arguments, pick a time limit from the shared, mutex-guarded limits, and name the command; list
 * and id answers pass through strict shape checks. The telemetry and simulator handlers send
 * nothing to the engine.
 */
#include "commands/p2p_cmd.hpp"

#include <fmt/format.h>

#include <cmath>
#include <future>
#include <mutex>
#include <memory>
#include <string>

#include "memory/crypto_shield.hpp"
#include "commands/node_cmd.hpp"
#include "models/model_fetcher.hpp"
#include "shards/expert_stubs.hpp"
#include "shards/vip_credential.hpp"
#include "shards/weights.hpp"
#include "swarm/reclaim.hpp"
#include "swarm/shard_transport.hpp"

namespace zevo::commands {

namespace {

// A function-local static is created on first use, so the limits work even when called during
// another file's static initialisation.
std::mutex& limits_mutex() {
    static std::mutex m;
    return m;
}
// Hand out the reference only while limits_mutex() is held; swarm_request_limits() is the locked
// way to read it.
SwarmRequestLimits& limits_slot() {
    static SwarmRequestLimits limits;
    return limits;
}

// How one command words the two channel failures (the channel's text follows).
struct Wording {
    // These are views, not copies: the text must outlive the request. The wordings in use here are
    // string literals.
    std::string_view send_failed;
    std::string_view reply_dropped;
};
constexpr Wording kSwarmWording{"swarm channel closed: ", "swarm reply dropped: "};

// One request with one deadline for both the wait for room in the channel
// and the wait for the answer; a deadline passed reads "timed out" in the
// failure of the step it stopped. The engine's own failure text passes unchanged.
Result<nlohmann::json> ask(const swarm::SwarmSender& tx, const char* kind, nlohmann::json args,
                           std::chrono::milliseconds limit, Wording w) {
    using R = Result<nlohmann::json>;
    // A fixed end point, not a fresh limit per step: with a limit of 5 s, 3 s spent waiting for
    // room leave 2 s for the answer. The steady clock ignores changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The promise is shared with the command, so the engine can still answer after this function
    // has timed out and returned; the late answer is simply not read.
    auto reply = std::make_shared<std::promise<R>>();
    // Take the future now, because the promise pointer is moved into the command below.
    auto answer = reply->get_future();
    swarm::SwarmSender sender = tx;
    // Moving reply leaves no reference to the promise here. When the engine drops the command
    // unanswered, the promise dies and the future becomes ready at once; a copy kept here would
    // turn that into a wait until the deadline.
    switch (sender.send_until(swarm::SwarmCommand{kind, std::move(args), std::move(reply)}, deadline)) {
        case base::SendStatus::Sent: break;
        case base::SendStatus::Full: return R::fail(std::string(w.send_failed) + "timed out");
        case base::SendStatus::Closed: return R::fail(std::string(w.send_failed) + "channel closed");
    }
    if (answer.wait_until(deadline) != std::future_status::ready)
        return R::fail(std::string(w.reply_dropped) + "timed out");
    try {
        // Returns the engine's own result, success or failure. A promise destroyed without a value
        // makes get() throw future_error, which is reported as a closed channel.
        return answer.get();
    } catch (const std::future_error&) {
        return R::fail(std::string(w.reply_dropped) + "channel closed");  // the engine let the slot go
    }
}

// A request without an answer: done once the engine's queue took it.
Status tell(const swarm::SwarmSender& tx, const char* kind, nlohmann::json args, std::chrono::milliseconds limit,
            std::string_view send_failed) {
    swarm::SwarmSender sender = tx;
    // The null reply slot marks a command that expects no answer. Success therefore says nothing
    // about whether the engine carried it out.
    switch (sender.send_for(swarm::SwarmCommand{kind, std::move(args), nullptr}, limit)) {
        case base::SendStatus::Sent: return Status::success();
        case base::SendStatus::Full: return Status::fail(std::string(send_failed) + "timed out");
        case base::SendStatus::Closed: break;
    }
    return Status::fail(std::string(send_failed) + "channel closed");
}

// For example "swarm answer for ListPeers: expected a list of texts".
std::string wrong_answer(const char* kind, std::string_view expected) {
    return std::string("swarm answer for ") + kind + ": expected " + std::string(expected);
}

// Sends a request through ask and accepts only an array of strings. One element of another type
// fails the whole answer instead of being skipped, so a caller never gets a shortened list without
// knowing it.
Result<std::vector<std::string>> ask_texts(const swarm::SwarmSender& tx, const char* kind, nlohmann::json args,
                                           std::chrono::milliseconds limit, Wording w) {
    using R = Result<std::vector<std::string>>;
    auto v = ask(tx, kind, std::move(args), limit, w);
    if (!v) return R::fail(v.error());
    if (!v->is_array()) return R::fail(wrong_answer(kind, "a list of texts"));
    std::vector<std::string> out;
    for (const auto& e : *v) {
        if (!e.is_string()) return R::fail(wrong_answer(kind, "a list of texts"));
        out.push_back(e.get<std::string>());
    }
    return out;
}

std::optional<std::uint32_t> as_u32(const nlohmann::json& v) {
    // nlohmann stores a parsed 7 as unsigned but one built from a C++ int as signed, so both kinds
    // are accepted. Negative numbers and floats such as 7.0 are refused, and the sign is tested
    // before the unsigned read below, where -1 would wrap to a huge value.
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) return std::nullopt;
    const auto n = v.get<std::uint64_t>();
    // 4294967295 is the last id that fits; 4294967296 would be cut to 0 by the cast.
    if (n > 0xffffffffull) return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

// A list of shard ids (u32) from an answer.
Result<Value> shard_id_list(const char* kind, const nlohmann::json& v) {
    if (!v.is_array()) return Result<Value>::fail(wrong_answer(kind, "a list of shard ids"));
    // Start from an explicit array so that an empty answer becomes [] and not null.
    Value out = Value::array();
    for (const auto& e : v) {
        auto id = as_u32(e);
        if (!id) return Result<Value>::fail(wrong_answer(kind, "a list of shard ids"));
        out.push_back(*id);
    }
    return out;
}

InvokeResult texts_value(const Result<std::vector<std::string>>& r) {
    if (!r) return InvokeResult::fail(r.error());
    return Value(r.value());
}

// ---- peers and connections ----

InvokeResult h_get_p2p_peers(Ctx& c) {
    return texts_value(ask_texts(c.state.swarm_tx, "ListPeers", nullptr, swarm_request_limits().query,
                                 {"Get active peers failed: ", "Channel response error: "}));
}

InvokeResult h_get_routing_table(Ctx& c) { return texts_value(get_routing_table_raw(c.state.swarm_tx, swarm_request_limits().query)); }

InvokeResult h_bootstrap_peer(Ctx& c) {
    ARG(address, c.args.str("address"));
    // The page hears only that the dial was queued; whether the peer was reached is not part of
    // this result.
    return from_status(tell(c.state.swarm_tx, "DialOrBootstrap", {{"address", std::move(address)}}, swarm_request_limits().query,
                            "Swarm bootstrap command failed: "));
}

InvokeResult h_connect_external_peer(Ctx& c) {
    ARG(multiaddr, c.args.str("multiaddr"));
    auto sent = connect_external_peer(c.state.swarm_tx, multiaddr);
    if (!sent) return InvokeResult::fail(sent.error());
    return Value(*sent);
}

// ---- publishing ----

InvokeResult publish(Ctx& c, const char* kind, nlohmann::json args, Wording w) {
    // Waits for the engine's answer under the publish limit, but only its success or failure
    // counts: the content is dropped and the page gets null.
    auto r = ask(c.state.swarm_tx, kind, std::move(args), swarm_request_limits().publish, w);
    if (!r) return InvokeResult::fail(r.error());
    return Value(nullptr);
}

InvokeResult h_publish_agent_prompt(Ctx& c) {
    ARG(to, c.args.str("to"));
    ARG(from, c.args.str("from"));
    ARG(conversation_id, c.args.str("conversationId"));
    ARG(ciphertext_hex, c.args.str("ciphertextHex"));
    // The camelCase argument keys of the page become the snake_case fields of the command.
    return publish(c, "PublishAgentPrompt",
                   {{"to", to}, {"from", from}, {"conversation_id", conversation_id}, {"ciphertext_hex", ciphertext_hex}},
                   kSwarmWording);
}

InvokeResult h_publish_multimodal_request(Ctx& c) {
    ARG(request_json, c.args.str("requestJson"));
    // Before the swarm has a peer id, the credential is requested under this placeholder name.
    const std::string peer = local_peer_id().value_or("local-unknown");
    // Must succeed before anything is queued: without a credential the request ends here with the
    // reason.
    auto credential = shards::attest_local_if_vip(peer);
    if (!credential) return InvokeResult::fail("VIP credential required: " + credential.error());
    // The credential's JSON goes through text to become the nlohmann::json type that command
    // arguments use.
    return publish(c, "PublishVipMultimodal",
                   {{"credential", nlohmann::json::parse(shards::to_json(*credential).dump())},
                    {"request_json", std::move(request_json)}},
                   kSwarmWording);
}

InvokeResult h_publish_inference_data(Ctx& c) {
    ARG(topic, c.args.str("topic"));
    ARG(payload, c.args.byte_array("payload"));
    auto r = publish_inference_data(c.state.swarm_tx, std::move(topic), std::move(payload));
    if (!r) return InvokeResult::fail(r.error());
    return Value(nullptr);
}

InvokeResult h_publish_federated_bundle(Ctx& c) {
    ARG(payload_json, c.args.str("payloadJson"));
    return publish(c, "PublishFederatedBundle", {{"payload_json", std::move(payload_json)}}, kSwarmWording);
}

// ---- shard location and experts ----

InvokeResult h_get_local_shard_ids(Ctx& c) {
    auto r = ask(c.state.swarm_tx, "LocalShardIds", nullptr, swarm_request_limits().query, kSwarmWording);
    if (!r) return InvokeResult::fail(r.error());
    return shard_id_list("LocalShardIds", *r);
}

// Reshapes the engine's map for the page: {"A": [1, 2]} becomes [{"peer_id": "A", "shard_count":
// 2, "shard_ids": [1, 2]}]. A single malformed shard list fails the whole request, so no partial
// distribution is shown.
InvokeResult h_get_shard_distribution(Ctx& c) {
    auto r = ask(c.state.swarm_tx, "ShardDistribution", nullptr, swarm_request_limits().query,
                 {"swarm channel: ", "swarm reply: "});
    if (!r) return InvokeResult::fail(r.error());
    if (!r->is_object()) return InvokeResult::fail(wrong_answer("ShardDistribution", "a map of shard lists"));
    Value out = Value::array();
    for (const auto& [peer, ids] : r->items()) {
        auto list = shard_id_list("ShardDistribution", ids);
        if (!list) return InvokeResult::fail(list.error());
        Value entry;
        entry["peer_id"] = peer;
        // Read the size before the next line moves the list away.
        entry["shard_count"] = list->size();
        entry["shard_ids"] = std::move(*list);
        out.push_back(std::move(entry));
    }
    return out;
}

InvokeResult h_find_shard_hosts(Ctx& c) {
    ARG(shard_id, c.args.u32("shardId"));
    return texts_value(
        ask_texts(c.state.swarm_tx, "FindShardHosts", {{"shard_id", shard_id}}, swarm_request_limits().query,
                  kSwarmWording));
}

InvokeResult h_find_shard_providers(Ctx& c) {
    ARG(model, c.args.opt_str("model"));
    ARG(shard_id, c.args.u32("shardId"));
    // Provider lookups have a time limit of their own, separate from that of plain queries.
    // Without a model argument the lookup is for "deepseek-v4".
    return texts_value(commands::find_shard_providers(c.state.swarm_tx, model.value_or("deepseek-v4"), shard_id,
                                                             swarm_request_limits().provider_lookup));
}

InvokeResult h_get_peer_for_expert(Ctx& c) {
    ARG(expert_id, c.args.u16("expertId"));
    const auto* manifest = shards::manifest_for("deepseek-v4");
    // A missing manifest counts as zero experts, so each id is then refused. Otherwise ids run
    // from 0 to declared - 1: with 10 experts, 9 passes and 10 fails, without asking the engine.
    const unsigned declared = manifest ? manifest->experts_total : 0;
    if (expert_id >= declared)
        return InvokeResult::fail(
            fmt::format("expert_id {} out of range (manifest declares {} experts)", expert_id, declared));
    auto r = ask(c.state.swarm_tx, "PeerForExpert", {{"expert_id", expert_id}}, swarm_request_limits().query,
                 kSwarmWording);
    if (!r) return InvokeResult::fail(r.error());
    // Null is a valid answer and is handed to the page as null; other types besides text are an
    // error.
    if (!r->is_null() && !r->is_string()) return InvokeResult::fail(wrong_answer("PeerForExpert", "a peer id or null"));
    return Value(*r);
}

// ---- shard reclaim ----

InvokeResult h_reclaim_shard(Ctx& c) {
    ARG(shard_id, c.args.u32("shardId"));
    // Copied once so that the lookup, the query and the transport all work with the same set of
    // limits, even if it is replaced meanwhile.
    const auto limits = swarm_request_limits();
    // Gathering comes first because the reclaim step works from this candidate list; if it fails,
    // no transport is built and no reclaim starts.
    auto candidates = swarm::gather_shard_candidates(c.state.swarm_tx, swarm::kReclaimModel, shard_id,
                                                     limits.provider_lookup, limits.query);
    if (!candidates) return InvokeResult::fail(candidates.error());
    swarm::SwarmShardTransport transport(std::string(swarm::kReclaimModel), c.state.swarm_tx, limits.publish);
    auto outcome = swarm::magnet_reclaim::reclaim_shard(transport, shard_id, std::move(*candidates), local_peer_id());
    // The outcome is a variant. The error case has to leave here, since std::get on the next line
    // throws if the report is not the one held.
    if (auto* err = std::get_if<shards::ReclaimError>(&outcome)) return InvokeResult::fail(err->display());
    return swarm::to_json(std::get<swarm::ReclaimReport>(outcome));
}

// ---- status ----

InvokeResult h_get_cognitive_status(Ctx& c) {
    return Value(commander::to_json(collect_cognitive_status(c.state.swarm_tx, swarm_request_limits().query)));
}

// Both simulate handlers read their argument and then fail with this text; they change no state.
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
    // JSON has no NaN or infinity, so such a reading is sent as null.
    if (!std::isfinite(f)) return nullptr;
    // Widening 45.3f straight to double would show about 45.29999924. Formatting the float gives
    // "45.3", and parsing that yields the double nearest to 45.3.
    return std::stod(fmt::format("{}", f));
}

InvokeResult h_query_project_silent_telemetry(Ctx& c) {
    // Read once, because two fields below depend on it; a second load could see a change and make
    // them disagree.
    const bool sleeping = memory::GLOBAL_SLEEP.load();
    Value out = Value::object();
    out["gpu_temp"] = float_value(read_cell(c.state.gpu_temp));
    out["hotspot_temp"] = float_value(read_cell(c.state.hotspot_temp));
    out["allocated_vram_gb"] = read_cell(c.state.allocated_vram_gb);
    out["local_credits"] = read_cell(c.state.local_credits);
    out["global_sleep"] = sleeping;
    // Derived from the sleep flag, not from a look at the USB ports: awake reads as present,
    // asleep as absent.
    out["usb_keys_present"] = !sleeping;
    out["native_app_active"] = read_cell(c.state.native_app_active);
    out["host_idle"] = read_cell(c.state.host_idle);
    return out;
}

}  // namespace

// Swaps the whole set under the lock. Requests already waiting keep the deadline they worked out
// at their start.
void set_swarm_request_limits(SwarmRequestLimits limits) {
    std::lock_guard lock(limits_mutex());
    limits_slot() = limits;
}

SwarmRequestLimits swarm_request_limits() {
    std::lock_guard lock(limits_mutex());
    return limits_slot();
}

Result<std::vector<std::string>> get_routing_table_raw(const swarm::SwarmSender& tx, std::chrono::milliseconds limit) {
    return ask_texts(tx, "GetRoutingTable", nullptr, limit, {"Get routing table failed: ", "Channel response error: "});
}

// Any failure, a timeout included, gives an empty list, so empty means either no peers or no
// usable answer. The wordings are blank because the error text is thrown away.
std::vector<std::string> connected_peers_or_empty(const swarm::SwarmSender& tx, std::chrono::milliseconds limit) {
    auto peers = ask_texts(tx, "ListPeers", nullptr, limit, {"", ""});
    return peers ? std::move(peers.value()) : std::vector<std::string>{};
}

Result<std::string> connect_external_peer(const swarm::SwarmSender& tx, const std::string& multiaddr) {
    auto sent = tell(tx, "DialOrBootstrap", {{"address", multiaddr}}, swarm_request_limits().query,
                     "Bootstrap command failed: ");
    if (!sent) return Result<std::string>::fail(sent.error());
    // Initiated means the engine's queue took the command; the connection itself may still fail
    // later.
    return "Bootstrap initiated for: " + multiaddr;
}

Status publish_inference_data(const swarm::SwarmSender& tx, std::string topic, std::vector<std::uint8_t> payload) {
    // Checked before anything is queued. The size is in bytes, not characters, and a topic of
    // exactly the maximum length is allowed.
    if (topic.size() > kMaxInferenceTopicBytes)
        return Status::fail(fmt::format("topic over {} bytes ({} bytes)", kMaxInferenceTopicBytes, topic.size()));
    // The payload travels as nlohmann's binary type, one byte buffer rather than an array of
    // numbers, so the receiver has to read it as binary.
    auto r = ask(tx, "PublishInference", {{"topic", std::move(topic)}, {"payload", nlohmann::json::binary(std::move(payload))}},
                 swarm_request_limits().publish, {"Inference publish command failed: ", "Channel response error: "});
    if (!r) return Status::fail(r.error());
    return Status::success();
}

Result<std::vector<std::string>> find_shard_providers(const swarm::SwarmSender& tx, const std::string& model,
                                                      std::uint32_t shard_id, std::chrono::milliseconds limit) {
    return ask_texts(tx, "FindShardProviders", {{"model", model}, {"shard_id", shard_id}}, limit, kSwarmWording);
}

std::vector<std::string> local_weight_names() { return shards::get_local_weights_internal(); }

commander::CognitiveStatusSnapshot collect_cognitive_status(const swarm::SwarmSender& tx,
                                                            std::chrono::milliseconds limit) {
    // May block for up to the limit. If the engine does not answer, the snapshot is still built,
    // with a peer count of 0.
    const auto peers = connected_peers_or_empty(tx, limit);
    return commander::build_cognitive_status(peers.size(), local_weight_names(),
                                             models::QWEN_DOWNLOAD_PROGRESS.load(std::memory_order_relaxed));
}

// The handlers live in an unnamed namespace, so a command can be reached from outside only through
// its row here. A new handler needs a row, and renaming a row changes the name callers must use.
const std::vector<Row>& p2p_rows() {
    static const std::vector<Row> rows = {
        {"bootstrap_peer", Mode::AsyncState, h_bootstrap_peer},
        {"connect_external_peer", Mode::AsyncState, h_connect_external_peer},
        {"find_shard_hosts", Mode::AsyncState, h_find_shard_hosts},
        {"find_shard_providers", Mode::AsyncState, h_find_shard_providers},
        {"get_cognitive_status", Mode::AsyncState, h_get_cognitive_status},
        {"get_local_shard_ids", Mode::AsyncState, h_get_local_shard_ids},
        {"get_p2p_peers", Mode::AsyncState, h_get_p2p_peers},
        {"get_peer_for_expert", Mode::AsyncState, h_get_peer_for_expert},
        {"get_routing_table", Mode::AsyncState, h_get_routing_table},
        {"get_shard_distribution", Mode::AsyncState, h_get_shard_distribution},
        {"publish_agent_prompt", Mode::AsyncState, h_publish_agent_prompt},
        {"publish_federated_bundle", Mode::AsyncState, h_publish_federated_bundle},
        {"publish_inference_data", Mode::AsyncState, h_publish_inference_data},
        {"publish_multimodal_request", Mode::AsyncState, h_publish_multimodal_request},
        {"query_project_silent_telemetry", Mode::AsyncState, h_query_project_silent_telemetry},
        {"reclaim_shard", Mode::AsyncState, h_reclaim_shard},
        {"simulate_native_app_launch", Mode::AsyncState, h_simulate_native_app_launch},
        {"simulate_usb_keys", Mode::Async, h_simulate_usb_keys},
    };
    return rows;
}

}  // namespace zevo::commands
