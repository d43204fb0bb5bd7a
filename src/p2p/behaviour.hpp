#pragma once
// The node's composed network behaviour: one Host (transport, connections,
// identify) with the members the swarm engine drives, in this order:
// kademlia, mdns, gossipsub, identify (done by the Host itself), the relay
// client, hole punching, NAT status detection and the "/zevo/shard/1"
// request-response. NAT detection drives the relay client: reservations are
// held while the node is private. Every member's events, and the swarm
// events the engine reacts to, come out of one queue as `ZevoBehaviourEvent`.
//
// Threads: construct and destroy from any thread but the host's. The
// operations may be called from any thread but the host's (they post to it
// and wait where they return a value). Events are read from any one thread.
#include "base/channel.hpp"
#include "p2p/autonat.hpp"
#include "p2p/dcutr.hpp"
#include "p2p/gossipsub.hpp"
#include "p2p/host.hpp"
#include "p2p/kad.hpp"
#include "p2p/mdns.hpp"
#include "p2p/relay.hpp"
#include "p2p/request_response.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zevo::p2p {

// ---- events ----
struct IdentifyEvent {
    IdentifyInfo info;  // what the remote announced about itself
};

using OutboundRequestId = std::uint64_t;
using InboundRequestId = std::uint64_t;

struct ShardRequestReceived {
    PeerId peer;
    InboundRequestId channel = 0;  // answer with ZevoBehaviour::send_shard_response
    ShardRequest request;
    std::string source;  // the source address it came from (source_scope)
};
struct ShardResponseReceived {
    PeerId peer;
    OutboundRequestId request_id = 0;
    ShardResponse response;
};
struct ShardRequestFailed {
    PeerId peer;
    OutboundRequestId request_id = 0;
    std::string error;  // time-out, dial failure, closed connection, unsupported protocol, transfer error
};
using RequestResponseEvent = std::variant<ShardRequestReceived, ShardResponseReceived, ShardRequestFailed>;

struct NewListenAddress {
    Multiaddr address;
};
// An address that no longer reaches this node (a relay circuit whose
// reservation ended, a removed external address).
struct ExpiredListenAddress {
    Multiaddr address;
};
struct ConnectionEstablished {
    PeerId peer;
    Multiaddr address;
    Direction direction = Direction::Outbound;
    bool limited = false;  // relayed: only identify, ping and hole punching run on it
};
struct ConnectionClosed {
    PeerId peer;
    std::string reason;
};

// One variant per member in member order, then the swarm's own events.
using ZevoBehaviourEvent = std::variant<KadEvent, MdnsEvent, GossipEvent, IdentifyEvent, RelayClientEvent,
                                        DcutrEvent, AutonatEvent, RequestResponseEvent, NewListenAddress,
                                        ExpiredListenAddress, ConnectionEstablished, ConnectionClosed>;

// ---- settings ----
struct ZevoBehaviourConfig {
    HostConfig host;  // identify announces host.protocol_version ("/zevo/3.0.0")
    KademliaConfig kademlia;
    MdnsConfig mdns;  // record lifetime 360 s, query interval 300 s, IPv4 only
    GossipsubConfig gossipsub;
    RelayClientConfig relay_client;  // at most 2 reservations
    DcutrConfig dcutr;
    AutonatConfig autonat;  // 30 s probes, 15 s boot delay, 300 s refresh, 90 s retry, confidence 3
    RequestResponseConfig request_response;  // "/zevo/shard/1", 10 s, 100 streams, 1 MiB / 10 MiB
    // Events waiting to be read; beyond this they are dropped (an inbound
    // request whose event is dropped is refused at once).
    std::size_t event_queue_capacity = 4096;
};

class ZevoBehaviour {
public:
    // Builds the members in order (kademlia, mdns, gossipsub, identify,
    // relay client, dcutr, autonat, request-response). Fails when the mDNS socket cannot be created or the
    // gossip configuration is refused; refused peer scoring is only a warning.
    static Result<std::unique_ptr<ZevoBehaviour>> create(ZevoBehaviourConfig config = {});
    ~ZevoBehaviour();
    ZevoBehaviour(const ZevoBehaviour&) = delete;
    ZevoBehaviour& operator=(const ZevoBehaviour&) = delete;

    // ---- events ----
    std::optional<ZevoBehaviourEvent> try_next_event();
    // Waits at most `timeout`; nullopt when nothing came.
    std::optional<ZevoBehaviourEvent> next_event(std::chrono::milliseconds timeout);
    // Called (on the host thread, outside any lock) whenever an event is queued.
    void set_event_waker(std::function<void()> wake);

    // ---- swarm ----
    const PeerId& local_peer_id() const;
    Result<Multiaddr> listen(const Multiaddr& addr);
    std::vector<Multiaddr> listen_addresses() const;
    Result<PeerId> dial(const Multiaddr& addr);  // waits for the connection (host's dial time limit)
    std::vector<PeerId> connected_peers();
    // Connected peers and the routing table's peers as last published by the
    // host thread: these never wait for it, so a busy network loop does not
    // hold up whoever only shows them.
    std::vector<PeerId> connected_peers_snapshot() const;
    std::vector<PeerId> routing_table_snapshot() const;

    // ---- kademlia ----
    // Puts the address into the routing table and the address book; a peer
    // that is not connected yet is dialled in the background.
    bool add_peer_address(const PeerId& peer, const Multiaddr& addr);
    void remove_peer_address(const PeerId& peer, const Multiaddr& addr);
    Result<KadQueryId> bootstrap();
    Result<KadQueryId> start_providing(Bytes key);
    KadQueryId find_providers(Bytes key);
    std::vector<PeerId> routing_table();

    // ---- gossipsub ----
    Result<bool> subscribe(const std::string& topic);  // false when already joined
    Result<Bytes> publish(const std::string& topic, Bytes data);  // the message id

    // ---- request-response ----
    // Starts a request; its ShardResponseReceived or ShardRequestFailed event follows.
    OutboundRequestId send_shard_request(const PeerId& peer, const ShardRequest& request);
    // Answers an inbound request; fails when the channel is unknown or already answered or timed out.
    // `written`, when given, is called once on how the answer's writing ended
    // (on the host thread, or on this one when the call fails): success once
    // it is written, a failure when it was not (reset, timed out, refused).
    Status send_shard_response(InboundRequestId channel, const ShardResponse& response,
                               std::function<void(const Status&)> written = {});
    // The same with the response encoded already (encode_shard_response).
    Status send_encoded_shard_response(InboundRequestId channel, Bytes encoded,
                                       std::function<void(const Status&)> written = {});
    // Refuses an inbound request without an answer: its stream is reset now,
    // not when the exchange's time limit runs out.
    Status reset_shard_request(InboundRequestId channel);

    // The members, for what the operations above do not cover.
    Host& host();
    Kademlia& kademlia();
    Mdns& mdns();
    Gossipsub& gossipsub();
    // Events dropped so far because the queue was full (event_queue_capacity).
    std::uint64_t dropped_events() const;
    RelayClient& relay_client();
    Dcutr& dcutr();
    Autonat& autonat();

    struct Impl;

private:
    explicit ZevoBehaviour(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zevo::p2p
