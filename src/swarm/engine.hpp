#pragma once
// The swarm engine: the node's only owner of its peer-to-peer state. It is
// built once, then `run` starts the network node (identity, transport,
// behaviour, topics, listening) and serves, one item at a time, the tick, the
// network's events and the commands of the swarm command channel. Everything
// else reaches the network through that channel (swarm/commands.hpp).
//
// What the engine takes from its process (the cells it publishes, GPU
// probe, weights folder, clock, tick interval, listen address, mDNS
// settings, sandbox, skill store) comes through one `EngineContext`, so that
// several engines can share one test process; only the daemon's engine uses
// the process-wide cells.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "crypto/hybrid.hpp"
#include "shards/knowledge_bundle.hpp"
#include "swarm/commands.hpp"

namespace zevo::memory {
struct SharedSkill;
}

namespace zevo::swarm {

// ---- cells the engine publishes ----

// The node's peer id (set once), its listen addresses (in the order first
// reported, without repeats; removed when they expire, as a relay circuit
// does when its reservation ends) and the topics it joined. Safe from any
// thread.
class NodeCells {
public:
    // False (and the first value kept) when already set.
    bool set_peer_id(std::string peer_id);
    std::optional<std::string> peer_id() const;
    void add_listen_address(const std::string& address);
    void remove_listen_address(const std::string& address);
    std::vector<std::string> listen_addresses() const;
    void add_joined_topic(const std::string& topic);
    std::vector<std::string> joined_topics() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> peer_id_;
    std::vector<std::string> listen_addresses_;
    std::vector<std::string> joined_topics_;
};

// The process-wide cells (LOCAL_PEER_ID and LISTEN_ADDRESSES), written only
// by the daemon's engine.
NodeCells& process_cells();
std::optional<std::string> local_peer_id();
std::vector<std::string> get_listen_addresses();
// The gossip topics the daemon's engine joined, in joining order.
std::vector<std::string> get_joined_topics();

// The DHT key under which a node provides shard `shard_id` of `model`:
// the bytes of "zevo-shard/{model}/{shard_id}".
Bytes shard_record_key(std::string_view model, std::uint32_t shard_id);

// ---- the WebAssembly sandbox the expert runs use (a seam) ----

enum class SandboxStage { Linker, Compile, Instantiate, Entry, Execute };
struct SandboxFailure {
    SandboxStage stage = SandboxStage::Execute;
    std::string reason;
};
// Runs a module given in text form once, within `limit`; nothing on success.
using SandboxRunner =
    std::function<std::optional<SandboxFailure>(const std::string& module_text, std::chrono::milliseconds limit)>;
// Installed at start-up; until then every run fails at the linker stage.
void set_sandbox_runner(SandboxRunner runner);
SandboxRunner sandbox_runner();

// Fetches bootstrap peers for a content identifier and dials them through
// `tx`; started without waiting. Installed at start-up; until then a CID is
// only logged.
using IpfsBootstrap = std::function<void(std::string cid, SwarmSender tx, UiLogSender ui_log)>;
void set_ipfs_bootstrap(IpfsBootstrap bootstrap);

// The module texts of the two expert runs (each `_start` does nothing).
std::string inbound_expert_module(std::uint16_t expert_id);
std::string standalone_expert_module(std::uint16_t expert_id);

// ---- settings ----

struct EngineContext {
    // Where the peer id and the listen addresses go; the process cells for the daemon.
    std::shared_ptr<NodeCells> cells;
    // Whether this node joins the VIP topic (GPU memory of at least 20 GB).
    std::function<bool()> is_vip;
    std::filesystem::path weights_dir;
    // The ledger's monotonic clock.
    std::function<std::chrono::steady_clock::time_point()> clock;
    std::chrono::milliseconds tick_interval{10'000};
    std::string listen_address = "/ip4/0.0.0.0/tcp/0";  // ZEVO_SWARM_LISTEN
    std::string mdns_group = "224.0.0.251";  // ZEVO_SWARM_MDNS_GROUP
    std::uint16_t mdns_port = 5353;          // ZEVO_SWARM_MDNS_PORT
    std::string mdns_interface = "0.0.0.0";  // ZEVO_SWARM_MDNS_INTERFACE: all interfaces
    // The resolver configuration for /dns addresses; unreadable: a warning.
    std::filesystem::path resolver_config = "/etc/resolv.conf";
    SandboxRunner sandbox;
    // The persona name, the source label of the bundles this node signs.
    std::function<std::string()> agent_name;
    // Makes the identity that signs this node's knowledge bundles: a new one
    // for every engine, held in memory only (tests hand in a known one).
    std::function<crypto::SignerIdentity()> bundle_signer;
    // Whether the skill of a verified bundle is stored: every key unless the
    // owner keeps a list of admitted ones (shards::bundle_key_admitted).
    std::function<std::optional<shards::BundleError>(const crypto::SignerPublicKey&)> admit_bundle_key;
    // Checks a knowledge bundle's signatures against the key it carries
    // (shards::verify); the costliest step of a gossiped skill.
    std::function<std::optional<shards::BundleError>(const shards::SignedKnowledgeBundle&,
                                                     const crypto::SignerPublicKey&)>
        verify_bundle;
    // Stores a skill received from another node (never replacing one);
    // `established`: whether its author is (SkillAuthors).
    std::function<Status(const memory::SharedSkill&, bool established)> store_remote_skill;
    // A test setting: the NAT server also dials back loopback addresses.
    bool autonat_admit_loopback = false;

    // The daemon's settings: process cells, the hardware probe, the data
    // folder, the environment's listen address and mDNS settings.
    static EngineContext from_env();
};

// ---- bounds kept by the engine ----
inline constexpr std::size_t kMaxProvidersPerLookup = 256;
inline constexpr std::size_t kMaxLookupsInFlight = 64;
inline constexpr std::size_t kMaxFetchesInFlight = 256;
// A pending lookup or fetch this long past its network limit is answered by the tick.
inline constexpr std::chrono::seconds kPendingGrace{5};
// Shard requests served at once; more wait their turn, at most
// kMaxServingWaiting of them (past that a request is refused at once). One
// still waiting after kServingWaitLimit is refused too (its stream reset):
// one taken before then keeps time for the transfer within the exchange's
// 10 s limit, and one refused leaves its requester time to ask another peer.
inline constexpr std::size_t kMaxServingAtOnce = 4;
inline constexpr std::size_t kMaxServingWaiting = 32;
inline constexpr std::chrono::milliseconds kServingWaitLimit{6'000};
inline constexpr std::chrono::milliseconds kExpertRunLimit{2'000};
inline constexpr std::size_t kMaxUiShardIds = 32;
// A tick that saw this many gossip messages or new connections was busy (an
// honest swarm brings a few hundred messages and a handful of connections in
// 10 s); for this long after the last busy one, each quiet tick hands free
// heap memory back (longer than the gossip seen cache keeps ids).
inline constexpr std::size_t kGossipBurstPerTick = 2'000;
inline constexpr std::size_t kConnectionBurstPerTick = 256;
inline constexpr std::chrono::minutes kReleaseAfterBurst{3};

class ZevoSwarmEngine {
public:
    ZevoSwarmEngine(SwarmReceiver commands, UiLogSender ui_log, SwarmSender self_tx);
    ZevoSwarmEngine(SwarmReceiver commands, UiLogSender ui_log, SwarmSender self_tx, EngineContext context);
    ~ZevoSwarmEngine();
    ZevoSwarmEngine(const ZevoSwarmEngine&) = delete;
    ZevoSwarmEngine& operator=(const ZevoSwarmEngine&) = delete;

    // Starts the node and serves until stopped. Returns only on a start-up
    // failure (its text) or after `stop`; the command receiver is closed then.
    Status run();
    // Ends `run` at its next turn (tests; the daemon's engine runs for the
    // life of the process). Any thread.
    void stop();
    // The diagnostic log at info level, then the line channel without waiting
    // (a full or closed channel drops the line).
    void log_to_ui(const std::string& line);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zevo::swarm
