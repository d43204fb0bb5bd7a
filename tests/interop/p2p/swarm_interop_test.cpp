// Our swarm engine beside a js-libp2p gossipsub peer (gossip_peer.mjs) on the
// five swarm topics: the messages each side publishes reach the other as
// they were written.
#include "../../swarm/engine_util.hpp"
#include "base/hex.hpp"
#include "js_peer.hpp"
#include "memory/skills.hpp"
#include "shards/knowledge_bundle.hpp"
#include "swarm/wire.hpp"

#include <gtest/gtest.h>

using namespace zevo;
using namespace zevo::swarm;
using namespace std::chrono_literals;
using nlohmann::json;
using JsPeer = zevo::p2p::test_support::JsPeer;

namespace {

const std::vector<std::string_view> kTopics = {TOPIC_INFERENCE, TOPIC_HEARTBEATS, TOPIC_VIP_MULTIMODAL,
                                               TOPIC_FEDERATED_KNOWLEDGE, TOPIC_AGENT_PROMPTS};

}  // namespace

TEST(SwarmInterop, GossipTopicsWithAJsPeer) {
    if (!JsPeer::available()) GTEST_SKIP() << "js-libp2p not installed (run scripts/install-deps.sh)";
    std::mutex mutex;
    std::vector<memory::SharedSkill> stored;
    EngineContext ctx = test_support::test_context(test_support::random_group());
    ctx.verify_bundle = [](const shards::SignedKnowledgeBundle&, const crypto::SignerPublicKey&) {
        return std::optional<shards::BundleError>();  // the test's signer is trusted
    };
    ctx.store_remote_skill = [&](const memory::SharedSkill& skill) {
        std::lock_guard lock(mutex);
        stored.push_back(skill);
        return Status{};
    };
    test_support::TestEngine ours(std::move(ctx));
    ASSERT_TRUE(ours.started());

    JsPeer js("gossip_peer.mjs");
    auto ready = js.wait_event("ready", "", 30s);
    ASSERT_TRUE(ready);
    const std::string js_id = (*ready)["peer"];
    for (auto topic : kTopics) js.request({{"cmd", "subscribe"}, {"topic", std::string(topic)}});
    ASSERT_TRUE(js.request({{"cmd", "dial"}, {"addr", ours.address()}}).value("ok", false));

    // Our heartbeat reaches the js peer byte for byte, signed by us.
    const std::string heartbeat = R"({"peer_id":")" + ours.peer_id() +
                                  R"(","gpu_model":"Apple GPU","gpu_vram_gb":16,"shard_ids":[]})";
    auto got = js.wait_for(
        [&](const json& j) {
            return j.value("event", "") == "message" && j.value("topic", "") == std::string(TOPIC_HEARTBEATS) &&
                   j.value("from", "") == ours.peer_id();
        },
        30s);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["data"], base::hex_encode(heartbeat));
    EXPECT_EQ((*got)["type"], "signed");

    // The js peer's messages (bytes written here) reach our handlers.
    auto publish = [&](std::string_view topic, const std::string& bytes) {
        // Until our engine has seen the js peer's subscription, nobody receives it.
        for (int i = 0; i < 100; ++i) {
            auto r = js.request({{"cmd", "publish"}, {"topic", std::string(topic)}, {"data", base::hex_encode(bytes)}});
            if (r.value("ok", false) && !r.value("recipients", json::array()).empty()) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    };
    ASSERT_TRUE(publish(TOPIC_HEARTBEATS, write_json(SwarmHeartbeatPayload{js_id, "Apple GPU", 16, {3, 7, 3}})));
    EXPECT_TRUE(test_support::eventually([&] {
        auto d = shard_distribution(ours.tx).result();
        return d && d->count(js_id) && d->at(js_id) == std::vector<std::uint32_t>{3, 7};
    }));

    ASSERT_TRUE(publish(TOPIC_AGENT_PROMPTS, write_json(AgentPromptWire{"agent-b", "agent-a", "conv-9", "00ff"})));
    EXPECT_TRUE(ours.wait_line("[AgentPrompt] agent-a → agent-b (conv: conv-9"));

    auto signer = crypto::SignerIdentity::generate();
    memory::SharedSkill skill;
    skill.skill_id = "interop-skill";
    skill.skill_type = "knowledge";
    skill.name = "Interop";
    skill.description = "from a js peer";
    skill.payload_json = "{}";
    auto bundle = shards::produce(signer, "js-peer", memory::to_json(skill).dump());
    const auto key = signer.public_key().to_bytes();
    FederatedBundleWire wire{bundle, base::hex_encode(key)};
    ASSERT_TRUE(publish(TOPIC_FEDERATED_KNOWLEDGE, write_json(wire)));
    EXPECT_TRUE(test_support::eventually([&] {
        std::lock_guard lock(mutex);
        return !stored.empty();
    }));
    std::lock_guard lock(mutex);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].skill_id, "interop-skill");
    EXPECT_EQ(stored[0].source_agent, "swarm:" + js_id);
}
