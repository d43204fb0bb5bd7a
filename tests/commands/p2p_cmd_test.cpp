// The swarm rows through the real dispatcher, over a scripted engine on the
// command channel: answers, refusals, dropped replies, a closed channel,
// time-outs, and argument refusals that send nothing.
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_table.hpp"
#include "commands/node_cmd.hpp"
#include "commands/p2p_cmd.hpp"
#include "core/hardware.hpp"
#include "shards/vip_credential.hpp"
#include "support/fake_swarm_engine.hpp"
#include "support/temp_home.hpp"

namespace zevo::commands {
namespace {

using nlohmann::json;
using zevo::testing::FakeSwarmEngine;
using How = FakeSwarmEngine::How;

// Each table row describes one command call, how a scripted engine treats the request it causes,
// and the value or error text the caller must get. The builders answer, failure, closed and
// refused fill a Case, and SwarmRows::run plays it through a real Dispatcher, then compares both
// the result and what reached the engine. Rows that fail before sending must leave the engine's
// record empty, while the others must leave exactly one request. The fixture sets process-wide
// hooks and limits before each test and resets the limits and the GPU probe afterwards.
constexpr const char* kClosed = "<closed>";  // the case runs against a channel whose engine is gone

// Either value or error decides the outcome: run expects success when value is set and a failure
// otherwise. A null kind means the command must refuse before it sends anything.
struct Case {
    const char* command;
    json args;
    const char* kind;                    // the request expected, or nullptr: nothing may be sent
    FakeSwarmEngine::Script script;      // how the engine handles it
    std::optional<json> sent_args;       // the request's arguments, when checked
    std::optional<json> value;           // the call's value, or
    std::string error;                   // its error text ("" with a value; "*" any argument refusal)
    bool closed = false;
};

// Leaving out sent skips the check of the request's arguments, but its kind and count are still
// compared.
Case answer(const char* command, json args, const char* kind, json engine_answer, json value,
            std::optional<json> sent = std::nullopt) {
    return {command, std::move(args), kind, FakeSwarmEngine::answer(std::move(engine_answer)), std::move(sent),
            std::move(value), ""};
}
Case failure(const char* command, json args, const char* kind, FakeSwarmEngine::Script script, std::string error) {
    return {command, std::move(args), kind, std::move(script), std::nullopt, std::nullopt, std::move(error)};
}
// The engine script is only a filler here, since the sender given to the command belongs to a
// closed channel.
Case closed(const char* command, json args, std::string error) {
    return {command, std::move(args), kClosed, FakeSwarmEngine::answer(nullptr), std::nullopt, std::nullopt,
            std::move(error), true};
}
// The default "*" accepts whatever text the refusal carries, for rows where only the failure
// matters.
Case refused(const char* command, json args, std::string error = "*") {
    return {command, std::move(args), nullptr, FakeSwarmEngine::answer(nullptr), std::nullopt, std::nullopt,
            std::move(error)};
}

// Gives each test a temporary home, fresh cells, a 16 GB test GPU and short request limits.
class SwarmRows : public ::testing::Test {
protected:
    void SetUp() override {
        set_node_sources({});
        // With 16 the node ranks as Gold, which the refused multimodal row relies on. The VIP test
        // replaces this probe with one reporting 24.
        shards::set_gpu_probe([] { return core::GpuInfo{"Test GPU", 16, core::GpuVendor::NVIDIA}; });
        SwarmRequestLimits fast;
        // A silent engine is waited for until the limit runs out, so 300 ms keeps the time-out
        // rows quick.
        fast.query = fast.provider_lookup = fast.publish = std::chrono::milliseconds(300);
        set_swarm_request_limits(fast);
    }
    void TearDown() override {
        set_swarm_request_limits({});
        shards::set_gpu_probe({});
    }

    // A fatal assertion in here returns from run alone, so the loop over the table goes on with
    // the next row.
    void run(const Case& c) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        FakeSwarmEngine engine;
        // This compares pointers, not text. It works because closed() stores the kClosed pointer
        // itself in kind.
        if (c.kind && c.kind != kClosed) engine.on(c.kind, c.script);
        const auto tx = c.closed ? zevo::testing::closed_swarm_sender() : engine.sender();
        app::Dispatcher d(make_state(tx, cells_), 5318);
        const auto got = d.invoke(c.command, c.args);
        if (c.value) {
            ASSERT_TRUE(got.ok()) << got.error();
            // Going through text turns the result into a plain json, whose objects compare by keys
            // and values and not by key order.
            EXPECT_EQ(json::parse(got.value().dump()), *c.value);
        } else {
            ASSERT_FALSE(got.ok()) << got.value().dump();
            if (c.error != "*") EXPECT_EQ(got.error(), c.error);
        }
        // Polls for up to 200 rounds of 10 ms, about two seconds, and stops at the first request
        // seen. Rows that expect no request skip the wait and use this first reading.
        auto taken = engine.taken();
        // Requests without an answer are done once queued: give the engine a moment to take them.
        for (int i = 0; i < 200 && taken.empty() && c.kind && !c.closed; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            taken = engine.taken();
        }
        // A refused argument and a closed channel look the same from the engine's side: nothing
        // arrived.
        if (!c.kind || c.closed) {
            EXPECT_TRUE(taken.empty()) << taken.front().kind;
        } else {
            ASSERT_EQ(taken.size(), 1u);
            EXPECT_EQ(taken[0].kind, c.kind);
            if (c.sent_args) EXPECT_EQ(taken[0].args, *c.sent_args);
        }
    }

    zevo::testing::TempHome home_;
    SharedCells cells_;
};

TEST_F(SwarmRows, EveryRowAgainstTheScriptedEngine) {
    // A dropped reply ends the wait at once with "channel closed", whereas a silent engine holds
    // it until the limit and gives "timed out". The text in front differs from command to command,
    // so rows spell it out in full.
    const auto drop = FakeSwarmEngine::drop();
    const auto silent = FakeSwarmEngine::silent();
    // The engine's refusal text must reach the caller unchanged, with no prefix, as
    // "InsufficientPeers" and "boom" show.
    const auto refuse = [](std::string t) { return FakeSwarmEngine::refuse(std::move(t)); };
    // Callers use camelCase keys and the engine gets snake_case ones: conversationId is expected
    // as conversation_id, and ciphertextHex as ciphertext_hex.
    const json prompt = {{"to", "bob"}, {"from", "alice"}, {"conversationId", "c1"}, {"ciphertextHex", "beef"}};
    // Several rows sit on a boundary. Payload entries must fit a byte, so 255 is sent as binary
    // while 256 and -1 are refused. A topic of 1025 bytes is one over the limit. Shard id
    // 4294967296 is 2^32, one past an unsigned 32-bit value. Expert 255 is the last of 256, so 256
    // gets the range error, and 65536 is refused with any text. A model that is absent or null
    // becomes "deepseek-v4".
    const Case cases[] = {
        // Peers and connections.
        answer("get_p2p_peers", json::object(), "ListPeers", {"p1", "p2"}, {"p1", "p2"}),
        answer("get_p2p_peers", json::object(), "ListPeers", json::array(), json::array()),
        failure("get_p2p_peers", json::object(), "ListPeers", drop, "Channel response error: channel closed"),
        failure("get_p2p_peers", json::object(), "ListPeers", silent, "Channel response error: timed out"),
        closed("get_p2p_peers", json::object(), "Get active peers failed: channel closed"),
        answer("get_routing_table", json::object(), "GetRoutingTable", {"r1"}, {"r1"}),
        failure("get_routing_table", json::object(), "GetRoutingTable", drop, "Channel response error: channel closed"),
        closed("get_routing_table", json::object(), "Get routing table failed: channel closed"),
        answer("bootstrap_peer", {{"address", "x"}}, "DialOrBootstrap", nullptr, nullptr, json{{"address", "x"}}),
        closed("bootstrap_peer", {{"address", "x"}}, "Swarm bootstrap command failed: channel closed"),
        answer("connect_external_peer", {{"multiaddr", "/ip4/1.2.3.4/tcp/5"}}, "DialOrBootstrap", nullptr,
               "Bootstrap initiated for: /ip4/1.2.3.4/tcp/5", json{{"address", "/ip4/1.2.3.4/tcp/5"}}),
        closed("connect_external_peer", {{"multiaddr", "x"}}, "Bootstrap command failed: channel closed"),
        refused("connect_external_peer", json::object()),
        // Publishing.
        answer("publish_agent_prompt", prompt, "PublishAgentPrompt", nullptr, nullptr,
               json{{"to", "bob"}, {"from", "alice"}, {"conversation_id", "c1"}, {"ciphertext_hex", "beef"}}),
        failure("publish_agent_prompt", prompt, "PublishAgentPrompt", refuse("InsufficientPeers"), "InsufficientPeers"),
        failure("publish_agent_prompt", prompt, "PublishAgentPrompt", drop, "swarm reply dropped: channel closed"),
        failure("publish_agent_prompt", prompt, "PublishAgentPrompt", silent, "swarm reply dropped: timed out"),
        closed("publish_agent_prompt", prompt, "swarm channel closed: channel closed"),
        answer("publish_inference_data", {{"topic", "t"}, {"payload", {1, 2, 255}}}, "PublishInference", nullptr,
               nullptr, json{{"topic", "t"}, {"payload", json::binary({1, 2, 255})}}),
        answer("publish_inference_data", {{"topic", "t"}, {"payload", json::array()}}, "PublishInference", nullptr,
               nullptr, json{{"topic", "t"}, {"payload", json::binary({})}}),
        failure("publish_inference_data", {{"topic", "t"}, {"payload", {1}}}, "PublishInference", refuse("boom"), "boom"),
        failure("publish_inference_data", {{"topic", "t"}, {"payload", {1}}}, "PublishInference", drop,
                "Channel response error: channel closed"),
        closed("publish_inference_data", {{"topic", "t"}, {"payload", {1}}},
               "Inference publish command failed: channel closed"),
        refused("publish_inference_data", {{"topic", "t"}, {"payload", {1, 256}}}),
        refused("publish_inference_data", {{"topic", "t"}, {"payload", {-1}}}),
        refused("publish_inference_data", {{"topic", std::string(1025, 't')}, {"payload", {1}}},
                "topic over 1024 bytes (1025 bytes)"),
        answer("publish_federated_bundle", {{"payloadJson", "not json"}}, "PublishFederatedBundle", nullptr, nullptr,
               json{{"payload_json", "not json"}}),
        closed("publish_federated_bundle", {{"payloadJson", "{}"}}, "swarm channel closed: channel closed"),
        refused("publish_multimodal_request", {{"requestJson", "{}"}}, "VIP credential required: not VIP tier: got Gold"),
        // Shard location and experts.
        answer("get_local_shard_ids", json::object(), "LocalShardIds", {7, 9}, {7, 9}),
        closed("get_local_shard_ids", json::object(), "swarm channel closed: channel closed"),
        answer("get_shard_distribution", json::object(), "ShardDistribution", {{"p", {1, 2}}, {"q", json::array()}},
               {{{"peer_id", "p"}, {"shard_count", 2}, {"shard_ids", {1, 2}}},
                {{"peer_id", "q"}, {"shard_count", 0}, {"shard_ids", json::array()}}}),
        answer("get_shard_distribution", json::object(), "ShardDistribution", json::object(), json::array()),
        failure("get_shard_distribution", json::object(), "ShardDistribution", drop, "swarm reply: channel closed"),
        closed("get_shard_distribution", json::object(), "swarm channel: channel closed"),
        answer("find_shard_hosts", {{"shardId", 7}}, "FindShardHosts", {"h1"}, {"h1"}, json{{"shard_id", 7}}),
        closed("find_shard_hosts", {{"shardId", 7}}, "swarm channel closed: channel closed"),
        refused("find_shard_hosts", {{"shardId", -1}}),
        refused("find_shard_hosts", {{"shardId", 4294967296ull}}),
        answer("find_shard_providers", {{"shardId", 7}}, "FindShardProviders", {"p"}, {"p"},
               json{{"model", "deepseek-v4"}, {"shard_id", 7}}),
        answer("find_shard_providers", {{"model", nullptr}, {"shardId", 7}}, "FindShardProviders", json::array(),
               json::array(), json{{"model", "deepseek-v4"}, {"shard_id", 7}}),
        answer("find_shard_providers", {{"model", "flux1-dev"}, {"shardId", 3}}, "FindShardProviders", json::array(),
               json::array(), json{{"model", "flux1-dev"}, {"shard_id", 3}}),
        failure("find_shard_providers", {{"shardId", 7}}, "FindShardProviders", silent,
                "swarm reply dropped: timed out"),
        answer("get_peer_for_expert", {{"expertId", 255}}, "PeerForExpert", "peerX", "peerX", json{{"expert_id", 255}}),
        answer("get_peer_for_expert", {{"expertId", 0}}, "PeerForExpert", nullptr, nullptr),
        refused("get_peer_for_expert", {{"expertId", 256}}, "expert_id 256 out of range (manifest declares 256 experts)"),
        refused("get_peer_for_expert", {{"expertId", 65536}}),
        closed("get_peer_for_expert", {{"expertId", 1}}, "swarm channel closed: channel closed"),
        // Simulators refuse, after their argument.
        refused("simulate_usb_keys", json::object()),
        refused("simulate_usb_keys", {{"present", true}}, "Simulator endpoints decommissioned in live mode"),
    };
    // Every row gets its own engine and dispatcher, so no request from one row can be counted in
    // another.
    for (const auto& c : cases) run(c);
}

TEST_F(SwarmRows, MultimodalRequestCarriesTheCredentialOnAVipNode) {
    // Overrides the probe from SetUp: 24 is enough for the VIP tier, so the command that the table
    // sees refused now goes through.
    shards::set_gpu_probe([] { return core::GpuInfo{"Test GPU", 24, core::GpuVendor::NVIDIA}; });
    FakeSwarmEngine engine;
    app::Dispatcher d(make_state(engine.sender(), cells_), 5318);
    ASSERT_TRUE(d.invoke("publish_multimodal_request", {{"requestJson", "{\"q\":1}"}}).ok());
    const auto taken = engine.taken();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].kind, "PublishVipMultimodal");
    // The credential travels beside the request in the same arguments, and request_json stays the
    // caller's text instead of becoming a parsed object.
    EXPECT_EQ(taken[0].args["credential"]["peer_id"], "local-unknown");
    EXPECT_EQ(taken[0].args["request_json"], "{\"q\":1}");
}

TEST_F(SwarmRows, StatusRowsKeepTheirOrderAndNeverFail) {
    FakeSwarmEngine engine;
    engine.on("ListPeers", FakeSwarmEngine::answer({"a", "b", "c"}));
    // As a double, 45.3f is about 45.2999992, so the expected text 45.3 shows that the reading is
    // not simply widened before printing.
    cells_.gpu_temp->store(45.3f);
    // JSON has no NaN, so a missing reading has to appear as null.
    cells_.hotspot_temp->store(std::nanf(""));
    app::Dispatcher d(make_state(engine.sender(), cells_), 5318);
    const auto status = d.invoke("get_cognitive_status", json::object());
    ASSERT_TRUE(status.ok());
    // The first key is checked by position because the order of the fields is part of the
    // contract.
    EXPECT_EQ(status->begin().key(), "peers_count");
    EXPECT_EQ((*status)["peers_count"], 3);
    const auto telemetry = d.invoke("query_project_silent_telemetry", json::object());
    ASSERT_TRUE(telemetry.ok());
    // rfind with start 0 matches only at the beginning, so this is a prefix test and the fields
    // after the two temperatures are left open.
    EXPECT_EQ(telemetry->dump().rfind(R"({"gpu_temp":45.3,"hotspot_temp":null,)", 0), 0u) << telemetry->dump();

    // The same status over a closed channel still succeeds and counts 0 peers, unlike
    // get_p2p_peers, which reports the closed channel as an error.
    app::Dispatcher gone(make_state(zevo::testing::closed_swarm_sender(), cells_), 5318);
    const auto offline = gone.invoke("get_cognitive_status", json::object());
    ASSERT_TRUE(offline.ok());
    EXPECT_EQ((*offline)["peers_count"], 0);
}

}  // namespace
}  // namespace zevo::commands
