// Swarm engines talking to each other (and to a forging peer) on 127.0.0.1.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "p2p/pubsub_message.hpp"
#include "swarm/relay_quota.hpp"
#include "memory/skills.hpp"
#include "memory/stores.hpp"
#include "p2p/gossip_util.hpp"
#include "shards/expert_stubs.hpp"
#include "shards/knowledge_bundle.hpp"
#include "shards/vip_credential.hpp"
#include "swarm/engine_util.hpp"
#include "swarm/wire.hpp"

namespace zevo::swarm {
namespace {

using namespace test_support;
using json = nlohmann::json;

void connect(TestEngine& from, TestEngine& to) {
    ASSERT_TRUE(dial_or_bootstrap(from.tx, to.address()).result());
}

bool lists_peer(TestEngine& at, const std::string& peer) {
    auto peers = list_peers(at.tx).result();
    return peers && std::find(peers->begin(), peers->end(), peer) != peers->end();
}

// `at` has had a heartbeat from `peer` (so gossip flows between them).
bool heard_from(TestEngine& at, const std::string& peer) {
    auto d = shard_distribution(at.tx).result();
    return d && d->count(peer);
}

std::string skill_json(const std::string& id, const std::string& name) {
    memory::SharedSkill s;
    s.skill_id = id;
    s.skill_type = "knowledge";
    s.name = name;
    s.description = "d";
    s.payload_json = "{}";
    s.source_agent = "whoever";
    s.created_at = "";
    return json(memory::to_json(s)).dump();
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Two engines: gossip on every topic, shard serving and fetching, provider
// lookups, and bundles stored from any well-signed key (narrowed by the
// owner's list of keys) without replacing a skill.
TEST(SwarmNetwork, TwoEnginesServeShardsAndGossip) {
    testing::TempHome home;
    ASSERT_TRUE(memory::init_shared_memory().ok());
    auto a_key = std::make_shared<crypto::SignerIdentity>(crypto::SignerIdentity::generate());
    const std::string group = random_group();  // they also find each other by mDNS
    auto a_ctx = test_context(group);
    a_ctx.bundle_signer = [a_key] { return *a_key; };
    a_ctx.agent_name = [] { return std::string("Ada"); };
    TestEngine a(std::move(a_ctx));
    TestEngine b(test_context(group));
    ASSERT_TRUE(a.started() && b.started());

    b.put_file("deepseek-v4-shard-0005.safetensors", "placeholder five");
    b.put_file("real.bin", "outside the folder's names");
    ASSERT_EQ(::symlink((b.weights / "real.bin").c_str(), (b.weights / "deepseek-v4-shard-0006.safetensors").c_str()), 0);
    {
        std::ofstream big(b.weights / "deepseek-v4-shard-0008.safetensors", std::ios::binary);
        big.seekp(11 * 1024 * 1024);
        big.put('\0');
    }

    connect(a, b);
    ASSERT_TRUE(eventually([&] { return lists_peer(a, b.peer_id()) && lists_peer(b, a.peer_id()); }));
    EXPECT_TRUE(a.wait_line("🤝 Bağlantı kuruldu: " + b.peer_id()));
    ASSERT_TRUE(eventually([&] { return heard_from(a, b.peer_id()) && heard_from(b, a.peer_id()); })) << [&] {
        std::string all;
        for (auto& l : a.lines()) all += "A " + l + "\n";
        for (auto& l : b.lines()) all += "B " + l + "\n";
        return all;
    }();
    auto held = shard_distribution(a.tx).result()->at(b.peer_id());
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, (std::vector<std::uint32_t>{5, 8}));
    EXPECT_TRUE(a.wait_line("💓 [Swarm Heartbeat] Düğüm: " + b.peer_id() + " | GPU: Apple GPU | VRAM: 16GB | Shards: ["));

    // Serving: the file, then every refusal.
    EXPECT_EQ(text_of(fetch_shard(a.tx, b.peer_id(), "deepseek-v4", 5).result().value()), "placeholder five");
    struct Refused {
        std::string model;
        std::uint32_t shard;
    };
    for (const auto& r : std::vector<Refused>{{"deepseek-v4", 9}, {"../x", 5}, {"a\\b", 5}, {"deepseek-v4", 6},
                                              {std::string(129, 'm'), 5}, {"", 5}}) {
        SCOPED_TRACE(r.model + "/" + std::to_string(r.shard));
        EXPECT_EQ(fetch_shard(a.tx, b.peer_id(), r.model, r.shard).result().error(),
                  "peer does not host the requested shard");
    }
    // Over the limit: never read, the stream is reset.
    EXPECT_TRUE(fetch_shard(a.tx, b.peer_id(), "deepseek-v4", 8).result().error().starts_with("shard fetch failed: "));

    // Provider lookups find the holder.
    EXPECT_TRUE(eventually([&] {
        auto p = find_shard_providers(a.tx, "deepseek-v4", 5).result();
        return p && *p == std::vector<std::string>{b.peer_id()};
    }));

    // Agent prompts and inference queries.
    ASSERT_TRUE(publish_agent_prompt(a.tx, "t", "f", "c", "00ff").result());
    EXPECT_TRUE(a.wait_line("💌 [AgentPrompt] Yayınlandı: f → t (c)"));
    EXPECT_TRUE(b.wait_line("💌 [AgentPrompt] f → t (conv: c, 2 byte)"));
    std::string query = write_json(InferencePayload{{1.0f, 2.0f, 3.0f}, 3, 11});
    ASSERT_TRUE(publish_inference(a.tx, std::string(TOPIC_INFERENCE), Bytes(query.begin(), query.end())).result());
    EXPECT_TRUE(b.wait_line("🧠 Alınan Blind-Inference Mesajı ID: "));
    EXPECT_TRUE(b.wait_line("⚡ [MoE Expert Engine] Active Expert: #3 | Vector Size: 3 | Token Index: 11"));
    EXPECT_TRUE(eventually([&] { return b.sandbox_modules().size() == 1; }));
    EXPECT_NE(b.sandbox_modules().at(0).find(";; Expert #3 performing float vector processing"), std::string::npos);

    // Bundles: with no list of admitted keys, a well-signed one is stored with
    // its author as the source, never over a local skill; once the owner
    // lists keys, one not listed is verified but not stored.
    auto skills = [] {
        std::map<std::string, std::string> by_id;
        const auto stored = memory::shared_memory_list_skills(std::nullopt).value();
        for (const auto& s : stored) by_id[s.skill_id] = s.name + "|" + s.source_agent;
        return by_id;
    };
    ASSERT_TRUE(publish_federated_bundle(a.tx, skill_json("s-new", "Fresh")).result());
    EXPECT_TRUE(a.wait_line("📡 [Federated] Bundle yayınlandı: Ada (hash: "));
    EXPECT_TRUE(b.wait_line("📚 [Federated] Doğrulandı: Ada (hash: "));
    EXPECT_TRUE(b.wait_line("💾 [Federated] Skill ingest edildi: Fresh"));
    EXPECT_EQ(skills()["s-new"], "Fresh|swarm:" + a.peer_id());
    ASSERT_TRUE(memory::shared_memory_store_skill(memory::shared_skill_from_json(skill_json("s-local", "Mine")).value()));
    ASSERT_TRUE(publish_federated_bundle(a.tx, skill_json("s-local", "Theirs")).result());
    EXPECT_TRUE(b.wait_line("⚠️ [Federated] Skill ingest hatası: "));
    EXPECT_EQ(skills()["s-local"], "Mine|whoever");

    testing::write_text(home.zevo_dir() / "trusted_bundle_keys.txt",
                        shards::key_fingerprint(crypto::SignerIdentity::generate().public_key()) + "\n");
    ASSERT_TRUE(publish_federated_bundle(a.tx, skill_json("s-other", "Other")).result());
    EXPECT_TRUE(b.wait_line("⛔ [Federated] Güvenilmeyen imzacı, skill saklanmadı: untrusted signer: " +
                            shards::key_fingerprint(a_key->public_key())));
    EXPECT_FALSE(skills().count("s-other"));

    // A closed connection is reported.
    a.engine->stop();
    EXPECT_TRUE(b.wait_line("🔌 Bağlantı koptu: " + a.peer_id()));
}

// Messages forged under other keys, and a heartbeat relayed by another node.
TEST(SwarmNetwork, ForgedMessagesAreDropped) {
    testing::TempHome home;
    auto vip_ctx = test_context(random_group());
    vip_ctx.is_vip = [] { return true; };
    TestEngine b(std::move(vip_ctx));
    TestEngine c(test_context(random_group()));
    ASSERT_TRUE(b.started() && c.started());
    connect(c, b);
    ASSERT_TRUE(eventually([&] { return heard_from(b, c.peer_id()) && heard_from(c, b.peer_id()); }));

    p2p::test_support::Node forger;
    auto to_b = p2p::Multiaddr::parse(b.address()).value();
    ASSERT_TRUE(forger.host.run<Result<p2p::PeerId>>([&] { return forger.host.dial(to_b); }));
    for (auto topic : {TOPIC_HEARTBEATS, TOPIC_VIP_MULTIMODAL}) forger.gs->subscribe(std::string(topic));
    const std::string forger_id = forger.host.peer_id().to_string();
    const std::string victim = p2p::Keypair::generate().peer_id().to_string();
    auto publish = [&](std::string_view topic, const std::string& body) {
        return eventually([&] { return forger.gs->publish(std::string(topic), Bytes(body.begin(), body.end())).ok(); });
    };
    auto beat = [](const std::string& peer) {
        return write_json(SwarmHeartbeatPayload{peer, "Forged GPU", 99, {1}});
    };
    std::array<std::uint8_t, 32> seed{};
    auto key = shards::Ed25519Key::from_seed(seed);

    ASSERT_TRUE(publish(TOPIC_HEARTBEATS, beat(victim)));
    ASSERT_TRUE(publish(TOPIC_HEARTBEATS, beat(forger_id)));
    // The forger's own heartbeat counts, also at C which only B forwards to.
    EXPECT_TRUE(eventually([&] { return heard_from(b, forger_id) && heard_from(c, forger_id); })) << [&] {
        std::string all = "b:" + std::to_string(heard_from(b, forger_id)) + " c:" + std::to_string(heard_from(c, forger_id)) + "\n";
        for (auto& l : b.lines()) all += "B " + l + "\n";
        for (auto& l : c.lines()) all += "C " + l + "\n";
        return all;
    }();
    EXPECT_FALSE(heard_from(b, victim));
    EXPECT_FALSE(heard_from(c, victim));

    auto envelope = [&](const std::string& peer) {
        return write_json(make_vip_envelope(shards::sign_credential(peer, "VIP", "Forged GPU", 24, key), "{}"));
    };
    ASSERT_TRUE(publish(TOPIC_VIP_MULTIMODAL, envelope(victim)));
    EXPECT_TRUE(b.wait_line("⛔ [VIP-Multimodal] Geçersiz credential, mesaj düşürüldü: "));
    ASSERT_TRUE(publish(TOPIC_VIP_MULTIMODAL, envelope(forger_id)));
    EXPECT_TRUE(b.wait_line("🎨 [VIP-Multimodal] Doğrulanmış istek (peer: " + forger_id + ", gpu: Forged GPU)"));
}

// Raw peers flood bundles and heartbeats, each message under a fresh gossip
// key, and reconnect under fresh peer ids from the same address: the flood
// stops at that address's budgets, shared by every peer id it uses; a bundle
// over the budget has no signature checked; a local skill, the skills of an
// honest engine (before and after the flood) and the honest engine's place
// in the ledger are kept, and a chat turn's read of the skills stays small.
TEST(SwarmNetwork, AFloodUnderFreshKeysAndPeerIdsStopsAtItsAddressBudget) {
    testing::TempHome home;
    ASSERT_TRUE(memory::init_shared_memory().ok());
    ASSERT_TRUE(memory::shared_memory_store_skill(memory::shared_skill_from_json(skill_json("s-local", "Mine")).value()));
    const std::string group = random_group();
    // The honest engine shares the data folder: what it learns (the flood, forwarded by B) is not stored.
    auto honest_ctx = test_context(group);
    honest_ctx.store_remote_skill = [](const memory::SharedSkill&, bool) { return Status{}; };
    TestEngine honest(std::move(honest_ctx));
    auto b_ctx = test_context(group);
    auto flood_checked = std::make_shared<std::atomic<std::size_t>>(0);
    b_ctx.verify_bundle = [flood_checked](const shards::SignedKnowledgeBundle& bundle, const crypto::SignerPublicKey& key) {
        if (bundle.source_label == "Flood") ++*flood_checked;
        return shards::verify(bundle, key);
    };
    TestEngine b(std::move(b_ctx));
    ASSERT_TRUE(honest.started() && b.started());
    connect(honest, b);
    ASSERT_TRUE(eventually([&] { return heard_from(b, honest.peer_id()) && heard_from(honest, b.peer_id()); }));
    ASSERT_TRUE(publish_federated_bundle(honest.tx, skill_json("s-before", "Before")).result());
    ASSERT_TRUE(b.wait_line("💾 [Federated] Skill ingest edildi: Before"));

    const auto to_b = p2p::Multiaddr::parse(b.address()).value();
    const auto b_id = p2p::PeerId::parse(b.peer_id()).value();
    const auto signer = crypto::SignerIdentity::generate();
    const std::string signer_hex = base::hex_encode(signer.public_key().to_bytes());
    constexpr std::size_t kBundlesPerPeer = 50;
    std::vector<std::string> fake_nodes;
    // One raw peer under a fresh peer id: connects, floods, disconnects.
    auto flood_as_fresh_peer = [&](int round) {
        p2p::test_support::RawPeer raw;
        ASSERT_TRUE(raw.host.run<Result<p2p::PeerId>>([&] { return raw.host.dial(to_b); }));
        auto stream = raw.host.run<Result<std::shared_ptr<p2p::yamux::Stream>>>(
            [&] { return raw.host.new_stream(b_id, {std::string(p2p::MESHSUB_V11)}); });
        ASSERT_TRUE(stream) << stream.error();
        raw.out = *stream;
        auto send = [&](std::string_view topic, const std::string& body) {
            auto key = p2p::Keypair::generate();
            return raw.publish(p2p::pubsub::make_signed(key, std::string(topic), Bytes(body.begin(), body.end()), 1));
        };
        for (std::size_t i = 0; i < kBundlesPerPeer; ++i) {
            const std::string id = "flood-" + std::to_string(round) + "-" + std::to_string(i);
            auto bundle = shards::produce(signer, "Flood", skill_json(id, id));
            ASSERT_TRUE(send(TOPIC_FEDERATED_KNOWLEDGE, write_json(FederatedBundleWire{bundle, signer_hex})));
        }
        for (std::size_t i = 0; i < 2 * kRelayNewNodesPerMinute; ++i) {
            auto key = p2p::Keypair::generate();
            fake_nodes.push_back(key.peer_id().to_string());
            const std::string beat = write_json(SwarmHeartbeatPayload{fake_nodes.back(), "Fake GPU", 1, {1}});
            ASSERT_TRUE(raw.publish(p2p::pubsub::make_signed(key, std::string(TOPIC_HEARTBEATS), Bytes(beat.begin(), beat.end()), 1)));
        }
        // Handled in order after the flood on the same stream: once it shows, the flood was handled.
        const std::string marker = "end-of-flood-" + std::to_string(round);
        ASSERT_TRUE(send(TOPIC_AGENT_PROMPTS, write_json(AgentPromptWire{"t", marker, "c", "00"})));
        ASSERT_TRUE(b.wait_line("💌 [AgentPrompt] " + marker + " → t"));
    };
    flood_as_fresh_peer(0);
    flood_as_fresh_peer(1);

    ASSERT_TRUE(publish_federated_bundle(honest.tx, skill_json("s-after", "After")).result());
    ASSERT_TRUE(b.wait_line("💾 [Federated] Skill ingest edildi: After"));
    std::size_t flood_stored = 0;
    std::set<std::string> ids;
    const auto listed = memory::shared_memory_list_skills(std::nullopt);
    ASSERT_TRUE(listed.ok());
    for (const auto& sk : *listed) {
        ids.insert(sk.skill_id);
        if (sk.skill_id.starts_with("flood-")) ++flood_stored;
    }
    // Every fresh key is a new author; both peer ids drew on one address's
    // budget, which the honest engine on the same address shares (its own
    // first skill and first heartbeat took one new author and one new node).
    EXPECT_EQ(flood_stored, kRelayNewAuthorsPerMinute - 1);
    EXPECT_EQ(flood_checked->load(), flood_stored);  // no signature checked past the budget
    for (const char* kept : {"s-local", "s-before", "s-after"}) EXPECT_TRUE(ids.count(kept)) << kept;
    memory::SkillReadCost cost;
    auto recent = memory::shared_memory_recent_skills(8, &cost);
    ASSERT_TRUE(recent);
    EXPECT_EQ(recent->front().skill_id, "s-local");  // local skills come first in a prompt
    EXPECT_LE(cost.rows_stepped, 2 * 8u);
    EXPECT_EQ(cost.sorts, 0u);

    auto ledger = shard_distribution(b.tx).result().value();
    EXPECT_TRUE(ledger.count(honest.peer_id()));
    std::size_t fake_held = 0;
    for (const auto& id : fake_nodes) fake_held += ledger.count(id);
    EXPECT_EQ(fake_held, kRelayNewNodesPerMinute - 1);
}

// Five engines in a mesh: every one sees the other four, their shards, and
// fetches and finds a peer's shard.
TEST(SwarmNetwork, FiveEngines) {
    testing::TempHome home;
    std::vector<std::unique_ptr<TestEngine>> nodes;
    for (int i = 0; i < 5; ++i) {
        nodes.push_back(std::make_unique<TestEngine>(test_context(random_group())));
        ASSERT_TRUE(nodes.back()->started());
        nodes.back()->put_file(shards::shard_file_name(static_cast<std::uint32_t>(10 + i)), "shard " + std::to_string(i));
    }
    for (int i = 1; i < 5; ++i)
        for (int j = 0; j < i; ++j) connect(*nodes[i], *nodes[j]);
    for (auto& n : nodes) {
        ASSERT_TRUE(eventually([&] {
            auto peers = list_peers(n->tx).result();
            return peers && peers->size() == 4;
        })) << n->peer_id();
        ASSERT_TRUE(eventually([&] { return shard_distribution(n->tx).result()->size() == 4; }));
    }
    auto dist = shard_distribution(nodes[0]->tx).result().value();
    for (int i = 1; i < 5; ++i)
        EXPECT_EQ(dist.at(nodes[i]->peer_id()), (std::vector<std::uint32_t>{static_cast<std::uint32_t>(10 + i)}));
    EXPECT_EQ(text_of(fetch_shard(nodes[0]->tx, nodes[3]->peer_id(), "deepseek-v4", 13).result().value()), "shard 3");
    EXPECT_TRUE(eventually([&] {
        auto p = find_shard_providers(nodes[0]->tx, "deepseek-v4", 14).result();
        return p && *p == std::vector<std::string>{nodes[4]->peer_id()};
    }));
}

}  // namespace
}  // namespace zevo::swarm
