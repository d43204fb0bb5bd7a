#pragma once
// Multiaddresses: self-describing network addresses in text
// ("/ip4/127.0.0.1/tcp/4001/p2p/12D3...") and binary form.
#include "p2p/identity.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zevo::p2p {

namespace proto_code {
inline constexpr std::uint64_t IP4 = 4;
inline constexpr std::uint64_t TCP = 6;
inline constexpr std::uint64_t IP6 = 41;
inline constexpr std::uint64_t DNS = 53;
inline constexpr std::uint64_t DNS4 = 54;
inline constexpr std::uint64_t DNS6 = 55;
inline constexpr std::uint64_t DNSADDR = 56;
inline constexpr std::uint64_t UDP = 273;
inline constexpr std::uint64_t P2P_CIRCUIT = 290;
inline constexpr std::uint64_t P2P = 421;
inline constexpr std::uint64_t QUIC_V1 = 461;
inline constexpr std::uint64_t WS = 477;
inline constexpr std::uint64_t WSS = 478;
}  // namespace proto_code

struct MultiaddrComponent {
    std::uint64_t code = 0;
    Bytes value;  // binary value (address bytes, port, name, multihash)
    bool operator==(const MultiaddrComponent&) const = default;
};

class Multiaddr {
public:
    Multiaddr() = default;
    static Result<Multiaddr> parse(std::string_view text);
    static Result<Multiaddr> from_bytes(ByteView bytes);
    static Multiaddr tcp(const std::string& ip, std::uint16_t port);

    std::string to_string() const;
    Bytes to_bytes() const;
    const std::vector<MultiaddrComponent>& components() const { return parts_; }
    bool empty() const { return parts_.empty(); }

    // The last /p2p/ component, if any.
    std::optional<PeerId> peer_id() const;
    // This address with /p2p/<id> appended (or replaced).
    Multiaddr with_peer_id(const PeerId& id) const;
    // This address without a trailing /p2p/ component.
    Multiaddr without_peer_id() const;

    // Host (ip text or dns name) and TCP port when the address is
    // /ip4|ip6|dns|dns4|dns6/<host>/tcp/<port>[/p2p/<id>].
    struct TcpTarget {
        std::string host;
        std::uint16_t port = 0;
        bool is_dns = false;
    };
    std::optional<TcpTarget> tcp_target() const;

    // True when the address runs through a relay (/p2p-circuit).
    bool is_circuit() const;

    void push(MultiaddrComponent c) { parts_.push_back(std::move(c)); }
    bool operator==(const Multiaddr&) const = default;

private:
    std::vector<MultiaddrComponent> parts_;
};

}  // namespace zevo::p2p
