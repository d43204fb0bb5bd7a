#pragma once
// NAT status detection ("/libp2p/autonat/1.0.0"), both roles.
//
// Client: after a boot delay, asks a connected peer that serves the protocol
// to dial this node back on its addresses. A dial-back proves the node
// public, a failed one private; refusals and errors change nothing. A
// status changes only once the confidence in the old one has run down.
//
// Server: dials a requester back on a fresh connection, only on its
// addresses that carry the IP the request came from (never a third party),
// only global ones, one dial-back per peer at a time, with rate limits.
//
// All state lives on the host thread; the event callback runs there.
#include "p2p/host.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace zevo::p2p {

inline constexpr std::string_view AUTONAT_PROTOCOL = "/libp2p/autonat/1.0.0";
inline constexpr std::size_t MAX_AUTONAT_MESSAGE = 8192;

enum class NatStatus { Unknown, Public, Private };
// "Unknown", "Public", "Private".
std::string_view nat_status_name(NatStatus s);

struct AutonatStatusChanged {
    NatStatus old_status = NatStatus::Unknown;
    NatStatus new_status = NatStatus::Unknown;
    std::optional<Multiaddr> public_address;  // the confirmed address when Public
};
using AutonatEvent = AutonatStatusChanged;

struct AutonatConfig {
    std::chrono::milliseconds timeout{30000};              // one probe
    std::chrono::milliseconds boot_delay{15000};           // before the first probe
    std::chrono::milliseconds refresh_interval{300000};    // next probe once confident
    std::chrono::milliseconds retry_interval{90000};       // next probe otherwise
    std::chrono::milliseconds throttle_server_period{90000};  // a server is asked again after this
    bool use_connected = true;                             // connected peers serve as probe servers
    bool only_global_ips = true;                           // the server dials back only global addresses
    int confidence_max = 3;
    std::size_t max_peer_addresses = 16;                   // dialled per request
    std::size_t throttle_clients_global_max = 30;          // requests served per period
    std::size_t throttle_clients_peer_max = 3;             // from one peer per period
    std::chrono::milliseconds throttle_clients_period{1000};
    // Test setting: the server also dials back loopback addresses.
    bool allow_loopback = false;
};

// Classifies an IP address text: false for private, loopback, link-local,
// shared, documentation, multicast and reserved ranges.
bool is_global_ip(std::string_view ip);

class Autonat {
public:
    Autonat(Host& host, AutonatConfig config, std::function<void(const AutonatEvent&)> on_event);
    ~Autonat();
    Autonat(const Autonat&) = delete;
    Autonat& operator=(const Autonat&) = delete;

    NatStatus status() const;  // any thread
    std::optional<Multiaddr> public_address() const;
    int confidence() const;
    // Runs a probe now instead of at the next scheduled time (any thread).
    void probe_now();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace zevo::p2p
