#pragma once
// Kademlia distributed hash table on "/ipfs/kad/1.0.0", server mode: a
// k-bucket routing table over the SHA-256 of peer ids and record keys,
// FIND_NODE, ADD_PROVIDER and GET_PROVIDERS (GET_VALUE answers closer peers
// only, PUT_VALUE is refused), an in-memory provider store with caps and
// expiry, and iterative lookups (alpha in flight, a time limit per lookup).
//
// One request per stream, each message a varint length-prefixed protobuf.
//
// Threading: construct and destroy from any thread but the host's; every
// other method runs on the host thread (use Host::post / Host::run from
// outside). Event listeners run on the host thread.
#include "p2p/host.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zevo::p2p {

inline constexpr std::string_view KAD_PROTOCOL = "/ipfs/kad/1.0.0";

struct KademliaConfig {
    std::string protocol = std::string(KAD_PROTOCOL);
    std::size_t k = 20;      // bucket size and number of closest peers a lookup settles on
    std::size_t alpha = 3;   // requests in flight per lookup
    std::chrono::milliseconds query_timeout{60000};    // a whole lookup
    std::chrono::milliseconds request_timeout{10000};  // one request (stream open, write, answer)
    std::size_t max_message_bytes = 16 * 1024;         // inbound messages (requests and answers)
    std::size_t max_key_bytes = 256;
    // Provider records held for other peers.
    std::chrono::seconds provider_record_ttl{48 * 3600};
    std::chrono::seconds provider_republish_interval{12 * 3600};  // our own records
    std::size_t max_providers_per_key = 20;
    std::size_t max_provider_keys = 1024;          // keys with providers other than us
    std::size_t max_keys_per_provider = 256;       // keys one remote peer may provide here
    std::size_t max_provided_keys = 1024;          // keys we provide ourselves
    std::size_t max_addresses_per_peer = 8;
    std::size_t max_inbound_streams = 64;          // concurrent inbound requests
    std::chrono::seconds sweep_interval{300};      // expiry of provider records
    std::chrono::seconds bootstrap_interval{300};  // periodic self lookup while peers are known; 0 = off
};

using KadQueryId = std::uint64_t;

enum class KadQueryKind { Bootstrap, FindNode, GetProviders, StartProviding };

struct KadProvider {
    PeerId peer;
    std::vector<Multiaddr> addresses;
};

struct KadEvent {
    enum class Kind {
        RoutingUpdated,  // `peer` entered the routing table or its addresses changed
        ProvidersFound,  // one step of a GetProviders lookup found `providers` (new ones only)
        QueryFinished,   // last step of a lookup; `error` empty on success
    };
    Kind kind = Kind::RoutingUpdated;
    KadQueryId query = 0;
    KadQueryKind query_kind = KadQueryKind::FindNode;
    PeerId peer;                        // RoutingUpdated
    std::vector<Multiaddr> addresses;   // RoutingUpdated
    bool new_peer = false;              // RoutingUpdated: not in the table before
    std::vector<KadProvider> providers; // ProvidersFound; QueryFinished of GetProviders: all found
    std::vector<PeerId> closest;        // QueryFinished: closest peers that answered, nearest first
    std::string error;                  // QueryFinished: "timed out", "no peer answered", ...
};

class Kademlia {
public:
    Kademlia(Host& host, KademliaConfig config = {});
    ~Kademlia();
    Kademlia(const Kademlia&) = delete;
    Kademlia& operator=(const Kademlia&) = delete;

    const KademliaConfig& config() const;

    // Adds an event listener (any thread).
    void on_event(std::function<void(const KadEvent&)> fn);

    // ---- host thread ----
    // Puts `peer` with `addr` into the routing table (and the host's address book).
    // False when the bucket is full of live peers or the peer is ourselves.
    bool add_address(const PeerId& peer, const Multiaddr& addr);
    // Drops one address of `peer`; the peer leaves the table when it has none left.
    void remove_address(const PeerId& peer, const Multiaddr& addr);
    void remove_peer(const PeerId& peer);

    // A lookup of our own id to fill the table; fails with "No known peers." on an empty table.
    Result<KadQueryId> bootstrap();
    // Stores us as a provider of `key` and announces it (ADD_PROVIDER) to the closest peers;
    // the record is re-announced every provider_republish_interval until stop_providing.
    Result<KadQueryId> start_providing(Bytes key);
    void stop_providing(const Bytes& key);
    // Iterative GET_PROVIDERS: ProvidersFound events as providers arrive, then QueryFinished.
    KadQueryId get_providers(Bytes key);
    // Iterative FIND_NODE towards `target`; QueryFinished carries the closest peers.
    KadQueryId find_node(const PeerId& target);

    std::size_t routing_table_size() const;
    // Peer ids of the table, bucket by bucket (nearest bucket first).
    std::vector<PeerId> routing_table_peers() const;
    // The same as of the table's last change in members (any thread, never
    // waits for the host thread).
    std::vector<PeerId> routing_table_snapshot() const;
    std::vector<Multiaddr> addresses_in_table(const PeerId& peer) const;
    // Providers held in the local store for `key` (ourselves included when providing).
    std::vector<KadProvider> local_providers(const Bytes& key) const;
    // Number of keys and of provider entries held for other peers.
    std::size_t stored_provider_keys() const;
    std::size_t stored_provider_entries() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace zevo::p2p
