// Our swarm engine beside js-libp2p peers: a gossipsub peer (gossip_peer.mjs)
// on the five swarm topics, where the messages each side publishes reach the
// other as they were written, and a peer (peer.mjs) fetching our shards.
#include "../../swarm/engine_util.hpp"
#include "base/hex.hpp"
#include "js_peer.hpp"
#include "memory/skills.hpp"
#include "shards/knowledge_bundle.hpp"
#include "shards/expert_stubs.hpp"
#include "swarm/wire.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>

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
    zevo::testing::TempHome home;  // no list of admitted bundle keys: any well-signed bundle is stored
    ctx.store_remote_skill = [&](const memory::SharedSkill& skill, bool) {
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
        return d && d->count(js_id) && d->at(js_id) == std::vector<std::uint32_t>{3, 7, 3};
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

// A js peer fetches shards from our engine over "/zevo/shard/1": the file in
// the weights folder arrives whole; what is not held or not a safe name is
// answered "not found", and a file over the size limit resets the stream.
TEST(SwarmInterop, AJsPeerFetchesAShard) {
    if (!JsPeer::available()) GTEST_SKIP() << "js-libp2p not installed (run scripts/install-deps.sh)";
    test_support::TestEngine ours(test_support::test_context(test_support::random_group()));
    ASSERT_TRUE(ours.started());
    std::string shard(3'000'000, '\0');  // bytes of every value: the response is about twice as long
    std::mt19937 rng(5);
    for (auto& c : shard) c = static_cast<char>(rng());
    ours.put_file(shards::shard_file_name_for("deepseek-v4", 5), shard);
    ours.put_file(shards::shard_file_name_for("deepseek-v4", 6), "");
    {
        std::ofstream big(ours.weights / shards::shard_file_name_for("deepseek-v4", 8), std::ios::binary);
        big.seekp(11 * 1024 * 1024);
        big.put('\0');
    }
    auto sha256 = [](const std::string& bytes) {
        std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
        crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        return base::hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    };

    JsPeer js("peer.mjs");
    ASSERT_TRUE(js.wait_event("ready", "", 30s));
    ASSERT_TRUE(js.request({{"cmd", "dial"}, {"addr", ours.address()}}).value("ok", false));
    struct Case {
        std::string model;
        std::uint32_t shard;
        std::optional<std::string> served;  // nothing: "not found"
    };
    for (const auto& c : std::vector<Case>{{"deepseek-v4", 5, shard},
                                           {"deepseek-v4", 6, std::string()},
                                           {"deepseek-v4", 7, std::nullopt},
                                           {"../deepseek-v4", 5, std::nullopt},
                                           {"a\\b", 5, std::nullopt}}) {
        SCOPED_TRACE(c.model + "/" + std::to_string(c.shard));
        auto got = js.request({{"cmd", "fetch_shard"}, {"peer", ours.peer_id()}, {"model", c.model},
                               {"shard_id", c.shard}});
        ASSERT_TRUE(got.value("ok", false)) << got.dump();
        EXPECT_EQ(got["found"], c.served.has_value());
        EXPECT_EQ(got["size"], c.served ? c.served->size() : 0u);
        EXPECT_EQ(got["sha256"], sha256(c.served.value_or("")));
    }
    auto big = js.request({{"cmd", "fetch_shard"}, {"peer", ours.peer_id()}, {"model", "deepseek-v4"}, {"shard_id", 8}});
    EXPECT_FALSE(big.value("ok", true)) << big.dump();
}
