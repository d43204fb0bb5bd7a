// The swarm engine through its real command channel: in-process engines on
// 127.0.0.1 with a short tick.
#include "swarm/engine.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "shards/vip_credential.hpp"
#include "swarm/engine_util.hpp"
#include "swarm/ledger.hpp"
#include "swarm/wire.hpp"

namespace zevo::swarm {
namespace {

using namespace test_support;
using json = nlohmann::json;

// Flattens both outcomes into text so that a table row can state its whole expectation as one
// string: a failure becomes "error: " plus its message, a success its JSON dump.
std::string shown(const Result<json>& r) {
    if (!r) return "error: " + r.error();
    return r.value().dump();
}

Bytes bytes_of_text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The seed is fixed, so each credential is signed with the same key and differs from the others
// only in the peer it names.
shards::VipCredential credential_for(const std::string& peer) {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 7;
    return shards::sign_credential(peer, "VIP", "Test GPU", 24, shards::Ed25519Key::from_seed(seed));
}


// One engine without peers: every kind, with its exact answer.
TEST(SwarmEngine, EveryKindOnANodeWithoutPeers) {
    testing::TempHome home;
    // Declared before the node so that it outlives it: the node's destructor joins the engine
    // thread before this capture goes away.
    testing::LogCapture diag;
    TestEngine node(test_context(random_group()));
    ASSERT_TRUE(node.started()) << node.fatal;
    // The LocalShardIds row expects [7] from these three files: the shard of the other model and
    // the file without a shard number must not count.
    node.put_file("deepseek-v4-shard-0007.safetensors", "w7");
    node.put_file("qwen25-vl-7b-shard-0003.safetensors", "q3");
    node.put_file("notes.txt", "x");
    const std::string me = node.peer_id();
    // An id that is not this node's. The node is not VIP in either credential row, yet the row
    // with this id expects the credential error, which pins the order: the named peer is checked
    // before the VIP state.
    const std::string other = "12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo";

    // The 7 is the expert number that returns in the awaited "Expert #7" lines. Without peers this
    // query still answers null and runs locally, while the bundle and prompt rows fail with
    // InsufficientPeers.
    std::string inference = write_json(InferencePayload{{0.5f, 1.5f}, 7, 3});
    struct Case {
        std::string kind;
        json args;
        std::string expected;
    };
    // The rows run in order on one node and build on each other's ledger state, so moving one can
    // break another. Node n1 starts at 5 credits and is awarded 3, hence 8; matching twin packets
    // add 1 to a's 5, hence 6; n2's heartbeat with shards 4 and 9 is what the host and
    // distribution rows find afterwards.
    const std::vector<Case> cases = {
        {"DialOrBootstrap", {{"address", "/ip4/127.0.0.1/tcp/9"}}, "null"},
        {"PublishInference", {{"topic", "zevo-deepseek-v4-inference"}, {"payload", binary_value(bytes_of_text(inference))}},
         "null"},
        {"PublishInference", {{"topic", "anything"}, {"payload", binary_value(bytes_of_text("not json"))}}, "null"},
        {"ListPeers", json::object(), "[]"},
        {"GetRoutingTable", json::object(), "[]"},
        {"GetCredits", {{"node_id", "never-seen"}}, "5"},
        {"AwardCredit", {{"node_id", "n1"}, {"amount", 3}}, "null"},
        {"GetCredits", {{"node_id", "n1"}}, "8"},
        {"VerifyTwinPackets", {{"package_id", "p"}, {"packet_a", "x"}, {"node_a", "a"}, {"packet_b", "x"}, {"node_b", "b"}},
         "true"},
        {"GetCredits", {{"node_id", "a"}}, "6"},
        {"UpdateHeartbeat", {{"node_id", "n2"}, {"shard_ids", {4, 9}}}, "null"},
        {"FindShardHosts", {{"shard_id", 9}}, R"(["n2"])"},
        {"FindShardHosts", {{"shard_id", 5}}, "[]"},
        {"ShardDistribution", json::object(), R"({"n2":[4,9]})"},
        {"LocalShardIds", json::object(), "[7]"},
        {"PublishVipMultimodal", {{"credential", json(shards::to_json(credential_for(me)))}, {"request_json", "{}"}},
         R"(error: local node is not VIP — cannot publish on zevo-vip-multimodal)"},
        {"PublishVipMultimodal", {{"credential", json(shards::to_json(credential_for(other)))}, {"request_json", "{}"}},
         "error: VIP credential rejected: issued for " + other + ", this node is " + me},
        {"FindShardProviders", {{"model", "deepseek-v4"}, {"shard_id", 12}}, "[]"},
        {"FetchShard", {{"peer_id", "not-a-peer"}, {"model", "deepseek-v4"}, {"shard_id", 1}},
         "error: invalid peer id not-a-peer: "},
        {"PublishFederatedBundle", {{"payload_json", "{}"}}, "error: InsufficientPeers"},
        {"PublishAgentPrompt", {{"to", "t"}, {"from", "f"}, {"conversation_id", "c"}, {"ciphertext_hex", "00ff"}},
         "error: InsufficientPeers"},
        {"Nope", json::object(), "error: unknown swarm command: Nope"},
        {"FindShardHosts", {{"shard_id", -1}}, "error: bad argument shard_id for FindShardHosts: expected a whole number of at least 0"},
        {"PeerForExpert", {{"expert_id", 65536}}, "error: bad argument expert_id for PeerForExpert: above 65535"},
        {"PublishInference", {{"topic", "t"}, {"payload", {1, 2}}}, "error: bad argument payload for PublishInference: expected bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind + " " + c.args.dump());
        std::string got = shown(request(node.tx, c.kind, c.args));
        // An expectation ending in ": " is only a prefix, which leaves the detail after the
        // FetchShard error open.
        if (c.expected.ends_with(": ")) EXPECT_TRUE(got.starts_with(c.expected)) << got;
        else EXPECT_EQ(got, c.expected);
    }

    // The standalone run went to the sandbox once (the second payload is no query).
    EXPECT_TRUE(node.wait_line("Standalone Mode activated. Auto-routing Expert #7 to local WASI Sandbox..."));
    EXPECT_TRUE(node.wait_line("🔒 [WASI] Standalone execution of Expert #7 completed successfully."));
    // Counted after the completion line has arrived; a count taken earlier could still be 0.
    ASSERT_EQ(node.sandbox_modules().size(), 1u);
    EXPECT_NE(node.sandbox_modules()[0].find(";; Expert #7 performing local float vector processing"), std::string::npos);
    // An address without a peer id changes nothing and says nothing.
    EXPECT_FALSE(node.has_line("Kademlia DHT bootstrap"));
    EXPECT_FALSE(node.has_line("DHT Bootstrap"));

    // The packages of the ledger through the checked senders.
    ASSERT_TRUE(push_package(node.tx, TokenPackage{"pkg", {1, 2, 3}, 9}).result().ok());
    // A plain pull claims the package but leaves it in the ledger, so n3's plain pull gets
    // nothing. A taking pull ignores the claim and removes the package, so the second one finds
    // none.
    auto claimed = pull_package(node.tx, "pkg", "n1", false).result();
    ASSERT_TRUE(claimed.ok() && claimed->has_value());
    EXPECT_EQ((*claimed)->payload, (Bytes{1, 2, 3}));
    EXPECT_FALSE(pull_package(node.tx, "pkg", "n3", false).result()->has_value());
    EXPECT_TRUE(pull_package(node.tx, "pkg", "n3", true).result()->has_value());
    EXPECT_FALSE(pull_package(node.tx, "pkg", "n3", true).result()->has_value());

    // The announcements: the second tick provides the records and its heartbeat finds nobody.
    EXPECT_TRUE(eventually([&] { return diag.contains("[Swarm Engine] Heartbeat yayını başarısız: InsufficientPeers"); }));
}

TEST(SwarmEngine, ALineChannelNobodyReadsStallsNothing) {
    testing::TempHome home;
    TestEngine node(test_context(random_group()), 256, /*read_lines=*/false);
    ASSERT_TRUE(node.started()) << node.fatal;
    // There are more commands than the 256 slots of the line channel, so one line for each would
    // fill it with nobody draining it. Every dial must still be answered, and so must the request
    // after the loop.
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(dial_or_bootstrap(node.tx, "not-an-address-" + std::to_string(i)).result());
    EXPECT_EQ(shown(request(node.tx, "ListPeers", json::object())), "[]");
}

TEST(SwarmEngine, AListenAddressNotOnThisMachineIsFatal) {
    testing::TempHome home;
    auto ctx = test_context(random_group());
    // This address lies in a range reserved for documentation, so an ordinary machine does not own
    // it and cannot listen on it.
    ctx.listen_address = "/ip4/192.0.2.1/tcp/0";
    TestEngine node(std::move(ctx));
    EXPECT_TRUE(node.fatal_text().starts_with("listen on /ip4/192.0.2.1/tcp/0: ")) << node.fatal;
    // The run has ended, but the fixture still holds the engine and a sender. The request must
    // come back with an error instead of waiting for an answer.
    EXPECT_EQ(list_peers(node.tx).result().error(), "swarm channel closed: channel closed");
    EXPECT_FALSE(node.has_line("📡 Düğüm dinlemede"));
}

TEST(SwarmEngine, StartupLinesAndVipTopic) {
    testing::TempHome home;
    auto ctx = test_context(random_group());
    ctx.is_vip = [] { return true; };
    TestEngine vip(std::move(ctx));
    TestEngine plain(test_context(random_group()));
    ASSERT_TRUE(vip.started() && plain.started());
    EXPECT_NE(vip.peer_id(), plain.peer_id());
    for (auto* n : {&vip, &plain}) {
        EXPECT_TRUE(n->wait_line("🟢 ZEVO Node Init: " + n->peer_id()));
        EXPECT_TRUE(n->wait_line("📚 zevo-federated-knowledge topic'e subscribe olundu."));
        EXPECT_TRUE(n->wait_line("💌 zevo-agent-prompts topic'e subscribe olundu."));
        EXPECT_TRUE(n->wait_line("📡 Düğüm dinlemede: /ip4/127.0.0.1/tcp/"));
    }
    EXPECT_TRUE(vip.has_line("👑 VIP donanım algılandı"));
    // The comparison covers the order of joining too, with the VIP topic third. The plain node has
    // the same list without that topic, hence 4.
    EXPECT_EQ(vip.cells->joined_topics(),
              (std::vector<std::string>{"zevo-deepseek-v4-inference", "zevo-swarm-heartbeats", "zevo-vip-multimodal",
                                        "zevo-federated-knowledge", "zevo-agent-prompts"}));
    EXPECT_EQ(plain.cells->joined_topics().size(), 4u);
    EXPECT_FALSE(plain.has_line("👑 VIP donanım algılandı"));
    // Only the daemon's engine writes the process cells.
    EXPECT_FALSE(local_peer_id().has_value());
}

TEST(SwarmEngine, ShardRecordKey) {
    // The length 24 is 10 for "zevo-shard", 11 for the model, 1 for the id and 2 slashes. The id
    // is plain decimal, not zero-padded as in the weights file names.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(shard_record_key("deepseek-v4", 7).data()), 24),
              "zevo-shard/deepseek-v4/7");
}

}  // namespace
}  // namespace zevo::swarm
