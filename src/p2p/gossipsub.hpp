#pragma once
// Gossipsub router (meshsub v1.1 with v1.0 fallback) on a Host: one outbound
// RPC stream per peer, a mesh per subscribed topic kept on the heartbeat,
// fanout for topics we publish to without joining, IHAVE/IWANT gossip from a
// message cache, a seen cache, GRAFT/PRUNE with backoff and peer exchange,
// and peer scoring (application score, IP colocation, behaviour penalty)
// whose thresholds gate gossip, publishing, peer exchange and graylisting.
//
// Every message is signed by the node key and validated strictly
// (pubsub_message.hpp); message ids are `from` bytes followed by `seqno`.
//
// Threads: the router lives on its host's thread. The public methods may be
// called from any thread; off the host thread they post to it and wait, so
// they must not be called while the host thread is blocked on the caller.
// Event listeners run on the host thread.
#include "p2p/host.hpp"
#include "p2p/pubsub_message.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zevo::p2p {

inline constexpr std::string_view MESHSUB_V11 = "/meshsub/1.1.0";
inline constexpr std::string_view MESHSUB_V10 = "/meshsub/1.0.0";

// Peer-score parameters. There are no per-topic parameters, so the topic part
// of a score is always 0 (capped at `topic_score_cap`).
struct PeerScoreParams {
    double topic_score_cap = 3600;
    double app_specific_weight = 10;
    double ip_colocation_factor_weight = -5;
    double ip_colocation_factor_threshold = 10;
    double behaviour_penalty_weight = -10;
    double behaviour_penalty_threshold = 0;
    double behaviour_penalty_decay = 0.2;
    std::chrono::milliseconds decay_interval{2000};
    double decay_to_zero = 0.01;
    std::chrono::seconds retain_score{3600};
    // Checks the ranges; the error names the bad field.
    Status validate() const;
};

struct PeerScoreThresholds {
    double gossip_threshold = -10;
    double publish_threshold = -50;
    double graylist_threshold = -80;
    double accept_px_threshold = 0;
    double opportunistic_graft_threshold = 5;
    Status validate() const;
};

struct GossipsubConfig {
    std::chrono::milliseconds heartbeat_interval{1000};
    std::chrono::milliseconds heartbeat_initial_delay{100};
    std::size_t max_transmit_size = pubsub::MAX_TRANSMIT_SIZE;
    bool flood_publish = false;

    std::size_t mesh_n = 6;             // D
    std::size_t mesh_n_low = 5;         // D_lo
    std::size_t mesh_n_high = 12;       // D_hi
    std::size_t mesh_outbound_min = 2;  // D_out
    std::size_t retain_scores = 4;      // D_score
    std::size_t gossip_lazy = 6;        // D_lazy
    double gossip_factor = 0.25;
    std::chrono::seconds fanout_ttl{60};

    std::size_t history_length = 5;  // message-cache windows
    std::size_t history_gossip = 3;  // windows advertised in IHAVE
    std::chrono::seconds seen_ttl{120};

    std::chrono::seconds prune_backoff{60};
    std::chrono::seconds unsubscribe_backoff{10};
    std::chrono::seconds graft_flood_threshold{10};
    std::size_t prune_peers = 16;  // peers offered in a PRUNE (peer exchange)

    // Topics one peer may be known to be subscribed to, and the longest topic
    // name kept; further announcements are ignored (memory stays bounded).
    std::size_t max_topics_per_peer = 1024;
    std::size_t max_topic_bytes = 1024;

    std::size_t max_ihave_length = 5000;  // ids asked for per peer per heartbeat
    std::size_t max_ihave_messages = 10;  // IHAVE messages accepted per peer per heartbeat
    std::chrono::seconds iwant_followup_time{3};
    std::size_t gossip_retransmission = 3;  // times a message is served to one peer by IWANT

    std::size_t opportunistic_graft_ticks = 60;
    std::size_t opportunistic_graft_peers = 2;

    // Bytes waiting to be written to one peer; beyond it RPCs to that peer are
    // dropped, and a publish that no peer can take fails.
    std::size_t max_queued_bytes = 8u << 20;

    // Everything that holds message bytes is bounded in bytes, per peer and
    // for the whole router, and what is held for a peer is also reserved in
    // the host's resource account under the peer's connection (so the
    // connection, peer, source address and node limits hold it too); past a
    // limit a message is dropped (and counted) rather than held, so that
    // peers sending valid large messages fast cannot make the node grow.
    // The router's own figures together (56 MiB, plus the seen cache) stay
    // below the node's memory limit, so gossip cannot take all of it.
    // All outbound queues together (each peer's is max_queued_bytes); a
    // queue may still hold one RPC (max_transmit_size) past it, so a peer
    // that reads is not starved by peers that do not.
    std::size_t max_total_queued_bytes = 32u << 20;
    // The message cache that answers IWANT: in all, and of the messages first
    // received from one peer. A message past either is forwarded and
    // delivered but not cached; our own messages are always cached.
    std::size_t max_cache_bytes = 8u << 20;
    std::size_t max_cache_bytes_per_peer = 2u << 20;
    // The seen cache (message ids); past it the oldest ids are forgotten early.
    // Ids are held as 32-byte entries in two flat blocks: 2 MiB holds 65,536
    // ids, at the node's whole rate (below) the last 32 s, longer than the
    // message cache is advertised, so a copy of a message still arriving is
    // known; honest traffic stays far below it.
    std::size_t max_seen_bytes = 2u << 20;
    // Messages handed to the listeners whose every copy is not gone yet
    // (events waiting in a queue, a handler at work): in all, and of one
    // propagation source. Past either, a new message is dropped before its
    // signature is checked and is not marked as seen, so another copy of it
    // (or an IWANT) can still bring it.
    std::size_t max_delivering_bytes = 16u << 20;
    std::size_t max_delivering_bytes_per_peer = 4u << 20;
    // New messages (not seen before) taken in from one source address
    // (source_scope of the connection, whatever peer ids it uses), counted
    // before their signatures are checked: a burst, then a steady rate; past
    // it they are dropped unseen. An honest neighbour relays a few dozen a
    // second (a 1,000-node swarm's heartbeats are 50 a second).
    std::size_t max_messages_per_source_burst = 1000;
    double max_messages_per_source_per_second = 500;
    // All source addresses together: the node's burst and rate of new
    // messages, shared equally among the addresses that brought some within
    // the last kActiveSourceWindow (each keeps at least kMinSourceShare a
    // second and kMinSourceBurst at once). One address alone keeps its own
    // figures above; 128 flooding addresses get 15 a second each, so their
    // signatures cannot keep the host thread busy, while an honest neighbour
    // among them still brings what it relays.
    std::size_t max_messages_burst = 4000;
    double max_messages_per_second = 2000;

    // Peer scoring; switched on at construction. When the parameters are
    // refused, "Gossipsub peer scoring init failed: {}" is logged and the
    // router runs without scoring.
    bool scoring = true;
    PeerScoreParams score_params;
    PeerScoreThresholds score_thresholds;

    Status validate() const;
};

// The token buckets behind the two rates above: one per source address,
// each refilled at its share of the node's rate. Not thread-safe (the router
// uses it on its host thread).
class SourceRates {
public:
    static constexpr std::chrono::seconds kActiveSourceWindow{10};
    static constexpr double kMinSourceShare = 1;
    static constexpr double kMinSourceBurst = 8;
    static constexpr std::size_t kMaxSources = 4096;
    using Clock = std::chrono::steady_clock;

    explicit SourceRates(const GossipsubConfig& config);
    // Takes one message's token from the source's bucket; false when empty.
    bool take(const std::string& source, Clock::time_point now);
    // Addresses that brought messages within the window (recounted at most
    // once a second; a new address counts at once).
    std::size_t active(Clock::time_point now);
    // The burst and the rate each source has now.
    double burst_share(Clock::time_point now);
    double rate_share(Clock::time_point now);

private:
    struct Bucket {
        double tokens = 0;
        Clock::time_point at{};
    };
    void forget_full(Clock::time_point now);

    double source_burst_, source_rate_, node_burst_, node_rate_;
    std::unordered_map<std::string, Bucket> buckets_;
    std::size_t active_ = 0;
    Clock::time_point counted_at_{};
};

struct GossipMessage {
    std::string topic;
    Bytes data;
    PeerId source;              // the signing publisher (`from`)
    Bytes id;                   // from bytes followed by seqno
    Bytes seqno;
    PeerId propagation_source;  // the peer that sent it to us
    // source_scope() of the connection it came through ("other" when unknown):
    // what quotas on what peers bring are counted under.
    std::string source_scope;
    // Keeps the message's bytes counted against its router's delivery limits
    // until the last copy of the message is gone.
    std::shared_ptr<const void> held;
};

// What the router holds, in bytes, and what it dropped since it started.
struct GossipMemoryUse {
    std::size_t queued_bytes = 0;      // outbound queues, all peers
    std::size_t cache_bytes = 0;       // message cache
    std::size_t seen_bytes = 0;        // seen cache
    std::size_t delivering_bytes = 0;  // handed to listeners, not yet let go
    std::uint64_t dropped_messages = 0;  // over the delivery limits
    std::uint64_t rate_limited_messages = 0;  // over their source's rate
    std::uint64_t uncached_messages = 0;  // over the cache limits
    std::uint64_t dropped_rpcs = 0;       // over the queue limits
    std::uint64_t signature_checks = 0;   // messages whose signature was checked
};

struct GossipEvent {
    enum class Kind { Message, Subscribed, Unsubscribed, GossipsubNotSupported };
    Kind kind = Kind::Message;
    PeerId peer;        // propagation source or the peer that (un)subscribed
    std::string topic;
    GossipMessage message;  // Kind::Message
};

class Gossipsub {
public:
    // Registers the protocols on `host` and starts the heartbeat. An invalid
    // configuration is a construction error: check `create`'s result. Call it
    // off the host thread, and destroy the router before its host.
    static Result<std::unique_ptr<Gossipsub>> create(Host& host, GossipsubConfig config = {});
    ~Gossipsub();
    Gossipsub(const Gossipsub&) = delete;
    Gossipsub& operator=(const Gossipsub&) = delete;

    // Adds an event listener (before traffic starts; listeners run on the host thread).
    void on_event(std::function<void(const GossipEvent&)> fn);

    // False when the topic was already joined.
    bool subscribe(const std::string& topic);
    bool unsubscribe(const std::string& topic);
    // Signs and sends a message to the topic's mesh (or fanout) peers; the message id.
    Result<Bytes> publish(const std::string& topic, Bytes data);

    std::vector<std::string> topics() const;
    std::vector<PeerId> mesh_peers(const std::string& topic) const;
    // Peers known to be subscribed to `topic`.
    std::vector<PeerId> topic_peers(const std::string& topic) const;
    // Peers speaking gossipsub with us.
    std::vector<PeerId> peers() const;
    // The peer's score (0 when scoring is off or the peer is unknown).
    double peer_score(const PeerId& peer) const;
    // The application-specific score of a peer (weighted by app_specific_weight).
    void set_app_score(const PeerId& peer, double value);
    bool scoring_enabled() const;
    GossipMemoryUse memory_use() const;

    const GossipsubConfig& config() const;
    Host& host();

    class Impl;

private:
    explicit Gossipsub(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace zevo::p2p
