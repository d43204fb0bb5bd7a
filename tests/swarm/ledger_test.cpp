#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "base/log.hpp"
#include "shards/expert_stubs.hpp"
#include "swarm/ledger.hpp"

using namespace zevo;
using namespace zevo::swarm;
using namespace std::chrono_literals;

namespace {

// A ledger on a clock the test moves by hand, with the lines it logs.
struct Ledger {
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 24h;
    TransitHub hub{[this] { return now; }};
    std::vector<std::string> lines;

    Ledger() {
        log::set_sink([this](log::Level, std::string_view line) { lines.emplace_back(line); });
    }
    ~Ledger() { log::set_sink({}); }
    void sweep() { hub.run_failover_sweep(kClaimTimeout, kPackageLifetime); }
    TokenPackage package(const std::string& id, std::size_t bytes = 3) { return TokenPackage{id, std::vector<std::uint8_t>(bytes, 7), 42}; }
    std::optional<std::string> claimer(const std::string& id) const { return hub.packages().at(id).claimed_by; }
};

// A "deepseek-v4" shard that serves the expert.
std::uint32_t shard_of_expert(std::uint16_t expert) {
    for (const auto& s : shards::manifest_for("deepseek-v4")->shards)
        if (s.expert_id == expert) return s.shard_id;
    return 0;
}

}  // namespace

TEST(TransitHub, ClaimsRequeueAfterTheTimeout) {
    Ledger l;
    ASSERT_TRUE(l.hub.push_package(l.package("p")).ok());
    auto claimed = l.hub.pull_package("p", "n1", false);
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->seq, 42u);
    EXPECT_EQ(l.hub.packages().size(), 1u);                // a claim leaves the package in place
    EXPECT_FALSE(l.hub.pull_package("p", "n2", false));    // already claimed
    EXPECT_FALSE(l.hub.pull_package("none", "n2", false));

    // The claim counts as the claimer's heartbeat: kept at exactly 5 s.
    l.now += 5s;
    l.sweep();
    EXPECT_EQ(l.claimer("p"), "n1");
    l.now += 1ns;
    l.sweep();
    EXPECT_FALSE(l.claimer("p"));
    EXPECT_EQ(l.lines, std::vector<std::string>{"[FAILOVER] Node n1 missed heartbeat. Re-queuing package p."});

    // A claimer that keeps sending heartbeats keeps its claim.
    ASSERT_TRUE(l.hub.pull_package("p", "n2", false));
    for (int i = 0; i < 3; ++i) {
        l.now += 4s;
        l.hub.update_heartbeat("n2", {});
        l.sweep();
    }
    EXPECT_EQ(l.claimer("p"), "n2");

    // Pushing the same id again starts it afresh, unclaimed.
    ASSERT_TRUE(l.hub.push_package(l.package("p", 5)).ok());
    EXPECT_FALSE(l.claimer("p"));
    EXPECT_EQ(l.hub.package_payload_bytes(), 5u);

    // A taking pull returns the package claimed or not, and removes it.
    ASSERT_TRUE(l.hub.pull_package("p", "n3", false));
    auto taken = l.hub.pull_package("p", "n4", true);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->payload.size(), 5u);
    EXPECT_TRUE(l.hub.packages().empty());
    EXPECT_EQ(l.hub.package_payload_bytes(), 0u);
    EXPECT_FALSE(l.hub.pull_package("p", "n4", true));
}

TEST(TransitHub, PackagesExpireAfterTheirLifetime) {
    Ledger l;
    ASSERT_TRUE(l.hub.push_package(l.package("old")).ok());
    ASSERT_TRUE(l.hub.pull_package("old", "n1", false));
    l.now += 10s;
    ASSERT_TRUE(l.hub.push_package(l.package("young")).ok());
    l.now += 20s;  // "old" is exactly 30 s old
    l.hub.update_heartbeat("n1", {});
    l.sweep();
    EXPECT_EQ(l.hub.packages().size(), 2u);
    l.now += 1ns;
    l.sweep();
    ASSERT_EQ(l.hub.packages().size(), 1u);  // claimed or not
    EXPECT_EQ(l.hub.packages().begin()->first, "young");
    EXPECT_EQ(l.lines.back(), "[GARBAGE COLLECTION] TTL expired for package old. Evicting.");
}

TEST(TransitHub, Credits) {
    Ledger l;
    EXPECT_EQ(l.hub.credits_of("new"), kStartingCredit);
    l.hub.award_credit("new", 0);
    EXPECT_EQ(l.hub.credits_of("new"), 5u);
    l.hub.award_credit("rich", UINT64_MAX);
    EXPECT_EQ(l.hub.credits_of("rich"), UINT64_MAX);  // saturates, never wraps

    EXPECT_TRUE(l.hub.verify_twin_packets("pkg", "same", "a", "same", "b"));
    EXPECT_EQ(l.hub.credits_of("a"), 6u);
    EXPECT_EQ(l.hub.credits_of("b"), 6u);
    EXPECT_TRUE(l.lines.empty());

    EXPECT_FALSE(l.hub.verify_twin_packets("pkg", "same", "a", "other", "c"));
    EXPECT_EQ(l.hub.credits_of("a"), 0u);
    EXPECT_EQ(l.hub.credits_of("c"), 0u);
    EXPECT_EQ(l.hub.credits_of("b"), 6u);
    EXPECT_EQ(l.lines, std::vector<std::string>{"[INTEGRITY WARNING] Hash mismatch on pkg between a and c."});

    // Peer texts in the warning are cut and cannot start a new line.
    l.hub.verify_twin_packets("p\nq", "x", std::string(300, 'z'), "y", "c");
    EXPECT_EQ(l.lines.back(), "[INTEGRITY WARNING] Hash mismatch on p\\nq between " + std::string(128, 'z') +
                                  "… and c.");
}

TEST(TransitHub, DeterministicPeerForAnExpert) {
    Ledger l;
    const std::uint32_t s4 = shard_of_expert(4), s5 = shard_of_expert(5);
    // Two nodes announce the shards of experts 4 and 5.
    l.hub.update_heartbeat("node-b", {s4, s5});
    l.hub.update_heartbeat("node-a", {s5, s4});
    l.hub.update_heartbeat("idle", {});
    EXPECT_EQ(l.hub.get_deterministic_peer_for_expert(4), "node-a");  // even: first in byte order
    EXPECT_EQ(l.hub.get_deterministic_peer_for_expert(5), "node-b");  // odd: the other
    EXPECT_EQ(l.hub.shard_hosts(s4), (std::vector<std::string>{"node-a", "node-b"}));

    // Nobody announces expert 7's shards: any node heard from within 10 s.
    Ledger m;
    m.hub.update_heartbeat("only", {});
    m.now += 3s;
    EXPECT_EQ(m.hub.get_deterministic_peer_for_expert(7), "only");
    m.now += 6999ms;  // 9.999 s: still under ten whole seconds
    EXPECT_EQ(m.hub.get_deterministic_peer_for_expert(7), "only");
    m.now += 1ms;
    EXPECT_FALSE(m.hub.get_deterministic_peer_for_expert(7));
    EXPECT_FALSE(Ledger().hub.get_deterministic_peer_for_expert(0));
}

TEST(TransitHub, ShardListsAreKeptAsReceivedUpToTheCap) {
    Ledger l;
    const std::vector<std::uint32_t> odd{5, 5, 1999, 2000, 4294967295u, 3, 5};
    l.hub.update_heartbeat("n", odd);
    EXPECT_EQ(l.hub.shard_distribution().at("n"), odd);
    EXPECT_EQ(l.hub.shard_hosts(4294967295u), std::vector<std::string>{"n"});
    l.hub.update_heartbeat("n", {});
    EXPECT_TRUE(l.hub.shard_distribution().at("n").empty());  // replaced, not merged

    // A list of 2,000 ids or more is kept, cut after its first kMaxHeartbeatShardIds.
    for (std::size_t size : {kMaxHeartbeatShardIds, kMaxHeartbeatShardIds + 1, std::size_t{50'000}}) {
        std::vector<std::uint32_t> ids(size);
        for (std::size_t i = 0; i < size; ++i) ids[i] = static_cast<std::uint32_t>(size - i);
        l.hub.update_heartbeat("big", ids);
        const auto kept = l.hub.shard_distribution().at("big");
        ASSERT_EQ(kept.size(), kMaxHeartbeatShardIds) << size;
        EXPECT_TRUE(std::equal(kept.begin(), kept.end(), ids.begin())) << size;
    }
}

TEST(TransitHub, HeartbeatsCountOnlyForTheirAuthor) {
    Ledger l;
    SwarmHeartbeatPayload forged{"victim", "Apple GPU", 16, {1, 2}};
    auto refused = l.hub.record_heartbeat("attacker", forged);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "heartbeat for victim signed by attacker dropped");
    EXPECT_EQ(l.hub.node_count(), 0u);
    ASSERT_TRUE(l.hub.record_heartbeat("victim", forged).ok());
    EXPECT_EQ(l.hub.shard_distribution().at("victim"), (std::vector<std::uint32_t>{1, 2}));
}

TEST(TransitHub, NodeTablesAreBounded) {
    Ledger l;
    // 20,000 distinct authors, one a second, while one node keeps sending.
    for (int i = 0; i < 20000; ++i) {
        l.now += 1s;
        const std::string id = "author-" + std::to_string(i);
        ASSERT_TRUE(l.hub.record_heartbeat(id, {id, "g", 1, {1}}).ok());
        if (i % 1000 == 0) l.hub.update_heartbeat("steady", {2});
        if (i % 3000 == 0) l.hub.award_credit("steady", 1);
    }
    EXPECT_EQ(l.hub.node_count(), kMaxLedgerNodes);
    EXPECT_EQ(l.hub.shard_distribution().size(), kMaxLedgerNodes);
    EXPECT_TRUE(l.hub.shard_distribution().count("author-19999"));
    EXPECT_FALSE(l.hub.shard_distribution().count("author-15000"));  // silent longest: made room
    EXPECT_EQ(l.hub.shard_hosts(2), std::vector<std::string>{"steady"});
    EXPECT_EQ(l.hub.credits_of("steady"), 12u);

    // Silence alone removes nobody: a penalised node that goes quiet for a
    // day comes back with the credits it had, and its shards.
    Ledger m;
    m.hub.update_heartbeat("quiet", {1});
    m.hub.award_credit("quiet", 3);
    ASSERT_FALSE(m.hub.verify_twin_packets("p", "a", "quiet", "b", "other"));
    m.now += 24h;
    m.sweep();
    EXPECT_EQ(m.hub.node_count(), 2u);
    EXPECT_EQ(m.hub.credits_of("quiet"), 0u);
    EXPECT_EQ(m.hub.credits_of("other"), 0u);
    EXPECT_EQ(m.hub.shard_hosts(1), std::vector<std::string>{"quiet"});
}

TEST(TransitHub, PackageTableIsBounded) {
    Ledger l;
    for (std::size_t i = 0; i < kMaxPackages; ++i) ASSERT_TRUE(l.hub.push_package(l.package(std::to_string(i), 1)).ok());
    auto full = l.hub.push_package(l.package("one more", 1));
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error(), "ledger full");
    EXPECT_TRUE(l.hub.push_package(l.package("7", 2)).ok());  // replacing takes no new room
    ASSERT_TRUE(l.hub.pull_package("7", "n", true));
    EXPECT_TRUE(l.hub.push_package(l.package("one more", 1)).ok());

    // Payload: 64 MiB in all.
    Ledger m;
    ASSERT_TRUE(m.hub.push_package(m.package("big", kMaxPackagePayloadBytes - 10)).ok());
    EXPECT_TRUE(m.hub.push_package(m.package("small", 10)).ok());
    EXPECT_EQ(m.hub.push_package(m.package("byte", 1)).error(), "ledger full");
    EXPECT_EQ(m.hub.push_package(m.package("small", 11)).error(), "ledger full");  // nothing changed
    EXPECT_EQ(m.hub.packages().at("small").package.payload.size(), 10u);
    m.now += kPackageLifetime + 1s;
    m.sweep();  // expiry frees the room
    EXPECT_EQ(m.hub.package_payload_bytes(), 0u);
    EXPECT_TRUE(m.hub.push_package(m.package("byte", 1)).ok());
}

// A full table makes room among the nodes not connected to this one: a
// connected node stays however long it has been silent, unless every node
// is connected.
TEST(TransitHub, ConnectedNodesAreEvictedLast) {
    Ledger l;
    std::set<std::string> direct{"honest"};
    l.hub.set_direct_nodes([&] { return direct; });
    l.hub.update_heartbeat("honest", {3});
    for (int i = 0; i < 10000; ++i) {
        l.now += 1s;
        l.hub.update_heartbeat("fresh-" + std::to_string(i), {1});
    }
    EXPECT_EQ(l.hub.node_count(), kMaxLedgerNodes);
    EXPECT_EQ(l.hub.shard_hosts(3), std::vector<std::string>{"honest"});
    EXPECT_FALSE(l.hub.knows("fresh-0"));

    // Every node connected: the longest silent goes after all.
    for (int i = 10000 - static_cast<int>(kMaxLedgerNodes) + 1; i < 10000; ++i) direct.insert("fresh-" + std::to_string(i));
    l.hub.update_heartbeat("newest", {1});
    EXPECT_FALSE(l.hub.knows("honest"));
    EXPECT_TRUE(l.hub.knows("newest"));
}

// One shard distribution answer holds a bounded number of ids, whatever the table holds.
TEST(TransitHub, ShardDistributionAnswerIsBounded) {
    Ledger l;
    const std::vector<std::uint32_t> full(kMaxHeartbeatShardIds, 9);
    for (std::size_t i = 0; i < kMaxLedgerNodes; ++i) l.hub.update_heartbeat("n" + std::to_string(i), full);
    l.hub.update_heartbeat("small", {4});
    std::size_t ids = 0;
    const auto answer = l.hub.shard_distribution();
    for (const auto& [node, list] : answer) ids += list.size();
    EXPECT_LE(ids, kMaxDistributionIds);
    EXPECT_GE(ids, kMaxDistributionIds - kMaxHeartbeatShardIds);
    EXPECT_TRUE(answer.count("small"));  // a list that still fits is not left out
}

// A node is established once its heartbeats span 3 minutes (or a local
// command named it). Under a flood of fresh ids heard once each, faster than
// the table turns over, the established nodes stay however silent they are,
// a new honest node that keeps beating stays too, the flood churns the ids
// it brought, and expert routing keeps to the established holder.
TEST(TransitHub, EstablishedNodesOutlastAFloodOfNewOnes) {
    Ledger l;
    const std::uint32_t shard = shard_of_expert(3);
    auto beat = [&](const std::string& id, std::vector<std::uint32_t> shards) {
        ASSERT_TRUE(l.hub.record_heartbeat(id, {id, "g", 1, std::move(shards)}).ok());
    };
    for (int i = 0; i <= 9; ++i, l.now += 20s) beat("veteran", {shard});
    EXPECT_TRUE(l.hub.established("veteran"));  // heard over 3 minutes
    beat("brief", {});
    l.now += kNodeEstablishedAfter - 1s;
    beat("brief", {});
    EXPECT_FALSE(l.hub.established("brief"));
    l.hub.award_credit("credited", 1);
    EXPECT_TRUE(l.hub.established("credited"));

    // 100 fresh ids a second for 100 s; "newcomer" beats every 20 s; the
    // veteran is silent throughout.
    for (int i = 0; i < 10'000; ++i) {
        if (i % 100 == 0) l.now += 1s;
        if (i % 2000 == 0) beat("newcomer", {});
        beat("flood-" + std::to_string(i), {shard});
    }
    EXPECT_EQ(l.hub.node_count(), kMaxLedgerNodes);
    for (const char* kept : {"veteran", "credited", "newcomer", "flood-9999"}) EXPECT_TRUE(l.hub.knows(kept)) << kept;
    for (const char* churned : {"flood-0", "brief"}) EXPECT_FALSE(l.hub.knows(churned)) << churned;
    EXPECT_EQ(l.hub.get_deterministic_peer_for_expert(3), "veteran");

    // A table of established nodes only still takes a new one: the one silent longest makes room.
    Ledger m;
    for (std::size_t i = 0; i < kMaxLedgerNodes; ++i) m.hub.update_heartbeat("e" + std::to_string(i), {});
    m.now += 1s;
    ASSERT_TRUE(m.hub.record_heartbeat("late", {"late", "g", 1, {}}).ok());
    EXPECT_TRUE(m.hub.knows("late"));
    EXPECT_FALSE(m.hub.knows("e0"));
}
