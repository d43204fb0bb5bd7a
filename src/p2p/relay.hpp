#pragma once
// Circuit relay v2, client side only (this node never relays for others).
//
// Dialling: a "/…/p2p/<relay>/p2p-circuit/p2p/<target>" address opens a HOP
// stream to the relay, asks it to CONNECT the target and runs Noise and
// Yamux over that stream; the result is a limited connection in the host.
// Being dialled: the relay opens a STOP stream; it is accepted from a relay
// this node holds a reservation with, and upgraded as an inbound connection.
// Reservations: while the node is private (NAT detection), it reserves a
// slot on up to two connected peers that announce the HOP protocol, renews
// each before it expires and announces the circuit addresses as its own.
//
// All state lives on the host thread; the event callback runs there.
#include "p2p/host.hpp"

#include <functional>
#include <memory>
#include <variant>

namespace zevo::p2p {

inline constexpr std::string_view RELAY_HOP_PROTOCOL = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view RELAY_STOP_PROTOCOL = "/libp2p/circuit/relay/0.2.0/stop";
inline constexpr std::size_t MAX_RELAY_MESSAGE = 4096;

struct RelayClientConfig {
    std::size_t max_reservations = 2;
    std::chrono::milliseconds timeout{30000};      // one HOP or STOP exchange
    std::chrono::milliseconds min_renewal{1000};  // never renew more often than this
};

struct ReservationAccepted {
    PeerId relay;
    std::vector<Multiaddr> circuit_addresses;
    std::uint64_t expire = 0;  // UNIX seconds
    bool renewal = false;
};
struct ReservationFailed {
    PeerId relay;
    std::string error;
};
struct ReservationEnded {
    PeerId relay;
    std::string reason;
};
struct OutboundCircuitEstablished {
    PeerId relay;
    PeerId target;
};
struct InboundCircuitEstablished {
    PeerId relay;
    PeerId source;
};
struct InboundCircuitRefused {
    PeerId relay;
    std::string reason;
};
using RelayClientEvent = std::variant<ReservationAccepted, ReservationFailed, ReservationEnded,
                                      OutboundCircuitEstablished, InboundCircuitEstablished, InboundCircuitRefused>;
// One line describing the event, for logs.
std::string describe(const RelayClientEvent& e);

class RelayClient {
public:
    RelayClient(Host& host, RelayClientConfig config, std::function<void(const RelayClientEvent&)> on_event);
    ~RelayClient();
    RelayClient(const RelayClient&) = delete;
    RelayClient& operator=(const RelayClient&) = delete;

    // Reserve while private, release every reservation otherwise (any thread).
    void set_private(bool is_private);
    // Reserves on `relay` now, whatever the NAT status (any thread); the
    // outcome arrives as an event.
    void reserve(const PeerId& relay);
    // The circuit addresses of the reservations held (any thread).
    std::vector<Multiaddr> circuit_addresses() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace zevo::p2p
