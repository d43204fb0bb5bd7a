#pragma once
// Node identity: Ed25519 keys, their protobuf public-key form and peer ids
// (identity multihash of that form, base58btc text).
#include "p2p/encoding.hpp"

#include <array>
#include <compare>
#include <string>

namespace zevo::p2p {

class PeerId {
public:
    PeerId() = default;
    // From the multihash bytes.
    static Result<PeerId> from_bytes(ByteView bytes);
    // From base58btc text ("12D3KooW..." or "Qm...").
    static Result<PeerId> parse(std::string_view text);
    // From the protobuf-encoded public key.
    static PeerId from_public_key(ByteView encoded_public_key);

    const Bytes& bytes() const { return bytes_; }
    std::string to_string() const { return base58_encode(bytes_); }
    bool empty() const { return bytes_.empty(); }
    // The Ed25519 key embedded in an identity-multihash peer id, if any.
    std::optional<std::array<std::uint8_t, 32>> ed25519_key() const;

    auto operator<=>(const PeerId&) const = default;

private:
    Bytes bytes_;
};

// An Ed25519 public key.
struct PublicKey {
    std::array<std::uint8_t, 32> key{};

    // The protobuf PublicKey { Type = Ed25519, Data = key } bytes.
    Bytes encode() const;
    static Result<PublicKey> decode(ByteView encoded);
    PeerId peer_id() const { return PeerId::from_public_key(encode()); }
    bool verify(ByteView message, ByteView signature) const;
};

class Keypair {
public:
    static Keypair generate();
    static Keypair from_seed(const std::array<std::uint8_t, 32>& seed);

    const PublicKey& public_key() const { return public_; }
    PeerId peer_id() const { return public_.peer_id(); }
    Bytes sign(ByteView message) const;

private:
    PublicKey public_;
    std::array<std::uint8_t, 64> secret_{};
};

struct PeerIdHash {
    std::size_t operator()(const PeerId& id) const noexcept {
        std::size_t h = 1469598103934665603ull;
        for (auto b : id.bytes()) h = (h ^ b) * 1099511628211ull;
        return h;
    }
};

}  // namespace zevo::p2p
