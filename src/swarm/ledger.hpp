#pragma once
// The swarm engine's in-memory ledger: packages of work that nodes push and
// claim, each node's last sign of life, its credits and the shards it last
// announced. Owned by the engine task (no locking), empty at every start,
// never stored.
//
// Every table is bounded, since any peer can make new node ids and packages:
// at most kMaxLedgerNodes node ids. A node is established once its
// heartbeats span kNodeEstablishedAfter, or when a local command named it
// (claims, credits, heartbeats given by the owner); the others are new. Only
// when the table is full does a node make room: a new one before an
// established one, one not connected to this node before one that is, then
// the one silent longest; so a flood of fresh ids churns the new ids it
// brought. Silence alone removes nobody, so a node keeps its credits however
// long it is away. Each node's shard list keeps its first
// kMaxHeartbeatShardIds ids, packages are limited in number and total
// payload, and one shard distribution answer holds at most
// kMaxDistributionIds ids.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory_resource>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "swarm/wire.hpp"

namespace zevo::swarm {

using LedgerClock = std::function<std::chrono::steady_clock::time_point()>;

// One package of work; the ledger carries it without looking inside.
struct TokenPackage {
    std::string id;  // also the ledger's key for it
    std::vector<std::uint8_t> payload;
    std::uint64_t seq = 0;  // carried unchanged
};

inline constexpr std::chrono::seconds kClaimTimeout{5};
inline constexpr std::chrono::seconds kPackageLifetime{30};
inline constexpr std::uint64_t kStartingCredit = 5;
inline constexpr std::uint64_t kTwinCredit = 1;
inline constexpr std::chrono::seconds kLiveNodeWindow{10};
// Heartbeats spread over this long make a node established (an honest node
// sends one every 20 s; a flood's fresh ids are heard once).
inline constexpr std::chrono::minutes kNodeEstablishedAfter{3};

// As many ids as "deepseek-v4" has shards: all that a node holding every one announces.
inline constexpr std::size_t kMaxHeartbeatShardIds = 2'000;
inline constexpr std::size_t kMaxLedgerNodes = 4'096;
inline constexpr std::size_t kMaxPackages = 10'000;
inline constexpr std::size_t kMaxPackagePayloadBytes = 64u << 20;
inline constexpr std::size_t kMaxDistributionIds = 65'536;

// The node ids this node is connected to right now.
using DirectNodes = std::function<std::set<std::string>()>;

class TransitHub {
public:
    struct PackageEntry {
        TokenPackage package;
        std::chrono::steady_clock::time_point pushed_at;
        std::optional<std::string> claimed_by;
    };

    explicit TransitHub(LedgerClock clock = &std::chrono::steady_clock::now);

    // Who is connected, asked only when a full table must make room.
    void set_direct_nodes(DirectNodes direct) { direct_ = std::move(direct); }
    // Whether the node has an entry.
    bool knows(const std::string& node_id) const { return nodes_.count(node_id) != 0; }
    // Whether the node has an entry and is established.
    bool established(const std::string& node_id) const;

    // Stores the package under its id, unclaimed; a package of the same id is
    // replaced (its claim is lost). Fails with "ledger full" when the package
    // would take the ledger past kMaxPackages or kMaxPackagePayloadBytes;
    // nothing changes then.
    Status push_package(TokenPackage package);

    // take: removes the entry and returns its package, claimed or not.
    // Otherwise: nothing when missing or already claimed; else the node
    // claims it (which counts as its sign of life) and gets a copy.
    std::optional<TokenPackage> pull_package(const std::string& package_id, const std::string& node_id, bool take);

    // The node's sign of life now, with the shards it holds: the list as
    // received (order, repeats and values kept), cut after its first
    // kMaxHeartbeatShardIds ids.
    void update_heartbeat(const std::string& node_id, const std::vector<std::uint32_t>& shard_ids);

    // A received heartbeat counts only for the node that signed it: one whose
    // peer_id names another node is refused (the text says whom for and by
    // whom) and changes nothing. A forwarded message keeps its author, so a
    // heartbeat relayed by another peer still counts.
    Status record_heartbeat(std::string_view author, const SwarmHeartbeatPayload& heartbeat);

    // Adds to the node's credits; a node without an entry starts from kStartingCredit.
    void award_credit(const std::string& node_id, std::uint64_t amount);
    // Credits of the node; kStartingCredit for one without an entry.
    std::uint64_t credits_of(const std::string& node_id) const;

    // Equal SHA-256 of the two packets: kTwinCredit to each node, true.
    // Different: the integrity warning, both nodes' credits set to 0, false.
    bool verify_twin_packets(const std::string& package_id, std::string_view packet_a, const std::string& node_a,
                             std::string_view packet_b, const std::string& node_b);

    // Re-queues packages whose claimer has been silent for more than
    // `claim_timeout` and removes packages pushed more than `lifetime` ago.
    // Node entries stay.
    void run_failover_sweep(std::chrono::steady_clock::duration claim_timeout,
                            std::chrono::steady_clock::duration lifetime);

    // The node that serves an expert, the same on every node that saw the same
    // heartbeats: among those announcing one of the expert's shards, else
    // among those heard from within kLiveNodeWindow, the one at position
    // expert_id modulo their number in byte-wise order of their ids.
    // Established nodes are asked first (holders, then live ones), new nodes
    // only when no established one qualifies, so a flood of fresh ids does
    // not take the routing over.
    std::optional<std::string> get_deterministic_peer_for_expert(std::uint16_t expert_id) const;

    // Node ids announcing the shard, in byte-wise order.
    std::vector<std::string> shard_hosts(std::uint32_t shard_id) const;
    // Each node's announced shard list, nodes in byte-wise order; a node whose
    // list would take the answer past kMaxDistributionIds ids is left out.
    std::map<std::string, std::vector<std::uint32_t>> shard_distribution() const;
    // Each node's last sign of life.
    std::map<std::string, std::chrono::steady_clock::time_point> heartbeats() const;

    const std::map<std::string, PackageEntry>& packages() const { return packages_; }
    std::size_t package_payload_bytes() const { return payload_bytes_; }
    std::size_t node_count() const { return nodes_.size(); }

private:
    struct Node {
        std::chrono::steady_clock::time_point last_seen;  // last heartbeat, claim or credit change
        std::optional<std::chrono::steady_clock::time_point> first_heartbeat;
        std::optional<std::chrono::steady_clock::time_point> heartbeat;
        bool vouched = false;  // named by a local command
        std::optional<std::uint64_t> credits;
        std::optional<std::pmr::vector<std::uint32_t>> shards;
    };
    // Node ids compare as their bytes, whatever holds them.
    struct ById {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const { return a < b; }
    };
    static bool is_established(const Node& n);
    // The node's entry, made if missing; a full table first evicts a node as
    // the header says.
    Node& node(const std::string& node_id, std::chrono::steady_clock::time_point now);
    void heartbeat_now(const std::string& node_id, const std::vector<std::uint32_t>& shard_ids, bool vouched);
    void set_credits(const std::string& node_id, std::uint64_t credits, std::chrono::steady_clock::time_point now);

    LedgerClock clock_;
    DirectNodes direct_;
    std::map<std::string, PackageEntry> packages_;
    std::size_t payload_bytes_ = 0;
    // The nodes, their ids and shard lists come from a pool of the table's
    // own: a flood of fresh nodes churns entries in its few blocks instead of
    // leaving the survivors scattered over heap pages one by one.
    std::pmr::unsynchronized_pool_resource pool_;
    std::pmr::map<std::pmr::string, Node, ById> nodes_{&pool_};
};

}  // namespace zevo::swarm
