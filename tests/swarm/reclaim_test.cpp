// Reclaiming a shard: candidates, the content check, staging and the report,
// over a scripted transport; and the command row over a scripted engine.
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_table.hpp"
#include "commands/p2p_cmd.hpp"
#include "shards/expert_stubs.hpp"
#include "support/fake_swarm_engine.hpp"
#include "support/temp_home.hpp"
#include "swarm/engine_util.hpp"
#include "swarm/reclaim.hpp"
#include "swarm/shard_transport.hpp"

namespace zevo::swarm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zevo::testing::FakeSwarmEngine;

// Answers per peer: bytes, or a failure text starting with '!'.
class ScriptedTransport : public shards::ShardTransport {
public:
    // Each peer id maps to one fixed answer, so repeated requests to a peer get the same result
    // and a peer left out of the map counts as not hosting the shard.
    explicit ScriptedTransport(std::map<std::string, std::string> answers) : answers_(std::move(answers)) {}
    // The shard id is ignored: the answer depends on the peer alone. The peer is recorded before
    // the lookup, so attempts that fail show up in asked too.
    Result<std::string> fetch_shard(const std::string& peer, std::uint32_t) override {
        asked.push_back(peer);
        auto it = answers_.find(peer);
        if (it == answers_.end()) return Result<std::string>::fail("peer does not host the requested shard");
        // The marker is stripped before the text is returned, so "!x" becomes the failure "x". An
        // empty answer is not a failure but a successful fetch of zero bytes.
        if (!it->second.empty() && it->second[0] == '!') return Result<std::string>::fail(it->second.substr(1));
        return it->second;
    }
    // Peers in the order they were contacted. The tests compare the whole list, which proves both
    // the order of attempts and that no peer was contacted after the last one expected.
    std::vector<std::string> asked;

private:
    std::map<std::string, std::string> answers_;
};

// The one content the digest check accepts for shard 7. It is 33 bytes long, which is where the
// sizes expected in the tests below come from.
const std::string kGood(shards::kPlaceholderWeight);

// Gives the error text, or a fixed marker for a report, so comparing an unexpected success with an
// error text fails readably instead of throwing on the wrong variant alternative.
std::string error_of(const magnet_reclaim::Outcome& o) {
    auto* e = std::get_if<shards::ReclaimError>(&o);
    return e ? e->display() : "<report>";
}

TEST(Reclaim, StoresOnlyBytesMatchingTheContentDigest) {
    const auto root = zevo::testing::make_temp_dir();
    const fs::path dir = root / "weights";
    const std::string file_name_text = shards::shard_file_name_for("deepseek-v4", 7);
    const auto digest = *shards::content_digest_for("deepseek-v4", 7);

    // The placeholder bytes from the peer that sorts first.
    ScriptedTransport good({{"peerB", kGood}, {"peerA", kGood}});
    // The candidates are passed in reverse order on purpose: both peers would deliver good bytes,
    // so only sorting explains why peerA is the one asked.
    auto ok = magnet_reclaim::reclaim_shard_to(good, dir, 7, {"peerB", "peerA"}, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<ReclaimReport>(ok)) << error_of(ok);
    // The comparison is on the serialized text, so the order of the keys counts as well as their
    // values.
    EXPECT_EQ(to_json(std::get<ReclaimReport>(ok)).dump(),
              R"({"shard_id":7,"source_peer":"peerA","bytes_written":33,"verified":true})");
    EXPECT_EQ(good.asked, std::vector<std::string>{"peerA"});
    std::ifstream in(dir / "deepseek-v4-shard-0007.safetensors", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kGood);
    // The folder must be gone before the refusals below, since they check that it does not exist.
    fs::remove_all(dir);

    // Other bytes, or the file-name text: refused, no file and no folder.
    for (const std::string& bytes : {std::string("other bytes"), file_name_text}) {
        ScriptedTransport bad({{"peerA", bytes}});
        auto o = magnet_reclaim::reclaim_shard_to(bad, dir, 7, {"peerA"}, std::nullopt);
        // rfind with position 0 tests for a prefix: the expected digest is pinned, the digest of
        // the received bytes is left open.
        EXPECT_EQ(error_of(o).rfind("hash mismatch: expected " + digest + ", got ", 0), 0u) << error_of(o);
        EXPECT_FALSE(fs::exists(dir));
    }
    fs::remove_all(root);
}

TEST(Reclaim, CandidatesAndTheirFailures) {
    const auto root = zevo::testing::make_temp_dir();
    const fs::path dir = root / "weights";
    const struct {
        const char* name;
        std::map<std::string, std::string> answers;
        std::vector<std::string> candidates;
        // The id of the asking node, which is dropped from the candidates; nullopt drops none.
        std::optional<std::string> self;
        std::uint32_t shard;
        std::string expect;  // error text, or "peer:<id>" for a report from that peer
        std::vector<std::string> asked;
    } cases[] = {
        {"no peers", {}, {}, std::nullopt, 7, "no peers advertise shard 7", {}},
        {"only this node", {{"me", kGood}}, {"me"}, "me", 7, "no peers advertise shard 7", {}},
        {"not in manifest", {{"p", kGood}}, {"p"}, std::nullopt, 2000, "shard 2000 not in manifest", {}},
        {"next after a failure", {{"a", "!shard fetch failed: timeout"}, {"b", "junk"}, {"c", kGood}},
         {"c", "b", "a"}, std::nullopt, 7, "peer:c", {"a", "b", "c"}},
        {"at most three, naming the last", {{"a", "!x"}, {"b", "!y"}, {"c", "!z"}, {"d", kGood}},
         {"d", "c", "b", "a"}, std::nullopt, 7, "transport: z", {"a", "b", "c"}},
        {"self skipped", {{"a", kGood}, {"me", kGood}}, {"me", "a"}, "a0", 7, "peer:a", {"a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTransport t(c.answers);
        auto o = magnet_reclaim::reclaim_shard_to(t, dir, c.shard, c.candidates, c.self);
        if (c.expect.rfind("peer:", 0) == 0) {
            ASSERT_TRUE(std::holds_alternative<ReclaimReport>(o)) << error_of(o);
            EXPECT_EQ(std::get<ReclaimReport>(o).source_peer, c.expect.substr(5));
        } else {
            EXPECT_EQ(error_of(o), c.expect);
        }
        // Checked for reports and errors alike, since a correct outcome could still hide an extra
        // or missing request.
        EXPECT_EQ(t.asked, c.asked);
        // Each case starts without a weights folder, so a shard stored by one cannot affect the
        // next.
        fs::remove_all(dir);
    }
    fs::remove_all(root);
}

TEST(Reclaim, UnwritableWeightsFolderIsAnIoErrorWithoutPartialFile) {
    // The folder's place is taken by a file: nothing can be created there
    // (a read-only folder would not stop a test running as root).
    const auto root = zevo::testing::make_temp_dir();
    const fs::path dir = root / "weights";
    zevo::testing::write_text(dir, "not a folder");
    ScriptedTransport t({{"p", kGood}});
    // The peer delivers good bytes, so the content check passes and the failure can only come from
    // storing them.
    auto o = magnet_reclaim::reclaim_shard_to(t, dir, 7, {"p"}, std::nullopt);
    EXPECT_EQ(error_of(o).rfind("io: ", 0), 0u) << error_of(o);
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(root)) left.push_back(e.path());
    // The blocking file is the only entry left under root, so no staging file was left beside it
    // either.
    EXPECT_EQ(left, std::vector<fs::path>{dir});
    fs::remove_all(root);
}

TEST(Reclaim, RowAsksProvidersThenHostsThenFetches) {
    zevo::testing::TempHome home;
    commands::SwarmRequestLimits fast;
    // Short limits keep a request that gets no answer from stalling the test. They are set outside
    // the dispatcher, so the last line of the test puts the defaults back.
    fast.query = fast.provider_lookup = fast.publish = std::chrono::milliseconds(500);
    commands::set_swarm_request_limits(fast);
    FakeSwarmEngine engine;
    // An empty provider list makes the command go on to FindShardHosts, whose reversed answer
    // again shows the sorting.
    engine.on("FindShardProviders", FakeSwarmEngine::answer(json::array()));
    engine.on("FindShardHosts", FakeSwarmEngine::answer({"hostB", "hostA"}));
    engine.on("FetchShard", FakeSwarmEngine::answer(json::binary(std::vector<std::uint8_t>(kGood.begin(), kGood.end()))));
    app::Dispatcher d(make_state(engine.sender(), SharedCells{}), 5318);
    auto r = d.invoke("reclaim_shard", {{"shardId", 7}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->dump(), R"({"shard_id":7,"source_peer":"hostA","bytes_written":33,"verified":true})");
    std::vector<std::string> kinds;
    for (const auto& t : engine.taken()) kinds.push_back(t.kind);
    EXPECT_EQ(kinds, (std::vector<std::string>{"FindShardProviders", "FindShardHosts", "FetchShard"}));
    EXPECT_EQ(engine.taken()[2].args["peer_id"], "hostA");
    EXPECT_TRUE(fs::exists(home.zevo_dir() / "weights" / "deepseek-v4-shard-0007.safetensors"));

    // Id 2000 still asks, then fails as not in the manifest without fetching.
    engine.clear_taken();
    EXPECT_EQ(d.invoke("reclaim_shard", {{"shardId", 2000}}).error(), "shard 2000 not in manifest");
    // The two requests are the provider and host lookups; a FetchShard would make it three.
    EXPECT_EQ(engine.taken().size(), 2u);

    // With a closed channel the lookup itself fails, and that error is reported rather than an
    // absence of peers.
    app::Dispatcher gone(make_state(zevo::testing::closed_swarm_sender(), SharedCells{}), 5318);
    EXPECT_EQ(gone.invoke("reclaim_shard", {{"shardId", 7}}).error(), "swarm channel closed: channel closed");
    commands::set_swarm_request_limits({});
}

// Between two real engines on 127.0.0.1: the holder's placeholder bytes are
// reclaimed; other bytes, or the file-name text, are refused and leave nothing.
TEST(Reclaim, BetweenTwoEngines) {
    zevo::testing::TempHome home;
    const std::string group = test_support::random_group();
    test_support::TestEngine a(test_support::test_context(group));
    test_support::TestEngine b(test_support::test_context(group));
    ASSERT_TRUE(a.started() && b.started());
    b.put_file("deepseek-v4-shard-0007.safetensors", kGood);
    ASSERT_TRUE(dial_or_bootstrap(a.tx, b.address()).result());
    // Discovery takes time, so the lookup is repeated until it succeeds and lists exactly b.
    // Fetching earlier could fail for want of a known peer.
    ASSERT_TRUE(test_support::eventually([&] {
        auto p = gather_shard_candidates(a.tx, "deepseek-v4", 7, std::chrono::seconds(70), std::chrono::seconds(5));
        return p && *p == std::vector<std::string>{b.peer_id()};
    }));

    const auto root = zevo::testing::make_temp_dir();
    const fs::path dir = root / "weights";
    SwarmShardTransport transport("deepseek-v4", a.tx);
    // The asking engine's own id is among the candidates and also passed as self, so it must be
    // skipped and b must be the source.
    auto ok = magnet_reclaim::reclaim_shard_to(transport, dir, 7, {b.peer_id(), a.peer_id()}, a.peer_id());
    ASSERT_TRUE(std::holds_alternative<ReclaimReport>(ok)) << error_of(ok);
    EXPECT_EQ(std::get<ReclaimReport>(ok).source_peer, b.peer_id());
    EXPECT_EQ(fs::file_size(dir / "deepseek-v4-shard-0007.safetensors"), 33u);
    fs::remove_all(dir);

    for (const std::string& bytes : {std::string("other bytes"), shards::shard_file_name_for("deepseek-v4", 7)}) {
        // Replaces the file under the same name, so b still offers shard 7 but now with content
        // that fails the digest check.
        b.put_file("deepseek-v4-shard-0007.safetensors", bytes);
        auto o = magnet_reclaim::reclaim_shard_to(transport, dir, 7, {b.peer_id()}, a.peer_id());
        EXPECT_EQ(error_of(o).rfind("hash mismatch: ", 0), 0u) << error_of(o);
        EXPECT_FALSE(fs::exists(dir));
    }
    fs::remove_all(root);
}

}  // namespace
}  // namespace zevo::swarm
