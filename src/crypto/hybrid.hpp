#pragma once
// Hybrid signatures: every signature is an Ed25519 signature and an ML-DSA-87
// signature over the same domain-separated message, and verifies only when
// both parts do. Also brings in the sealed envelope (seal.hpp).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypto/crypto_error.hpp"
#include "crypto/ml_dsa87.hpp"
#include "crypto/seal.hpp"

namespace zevo::crypto {

// Put in front of every message before either algorithm signs or verifies it.
// Part of the signature format: never change it.
inline constexpr std::string_view HSIGN_DOMAIN_PREFIX = "ZEVO-HSIGN-v1/Ed25519+MLDSA87";
static_assert(HSIGN_DOMAIN_PREFIX.size() == 29);

inline constexpr std::size_t ED25519_PUBLIC_KEY_BYTES = 32;
inline constexpr std::size_t ED25519_SEED_BYTES = 32;
inline constexpr std::size_t ED25519_SIGNATURE_BYTES = 64;
inline constexpr std::size_t LENGTH_FIELD_BYTES = 4;

// Byte-form sizes of what this module generates.
inline constexpr std::size_t SIGNER_PUBLIC_KEY_BYTES =
    ED25519_PUBLIC_KEY_BYTES + LENGTH_FIELD_BYTES + ml_dsa87::PUBLIC_KEY_BYTES;  // 2,628
inline constexpr std::size_t HYBRID_SIGNATURE_BYTES =
    ED25519_SIGNATURE_BYTES + LENGTH_FIELD_BYTES + ml_dsa87::SIGNATURE_BYTES;  // 4,695
inline constexpr std::size_t SIGNER_SECRET_BYTES = ED25519_SEED_BYTES + 2 * LENGTH_FIELD_BYTES +
                                                   ml_dsa87::PUBLIC_KEY_BYTES +
                                                   ml_dsa87::SECRET_KEY_BYTES;  // 7,528

struct SignerPublicKey {
    std::array<std::uint8_t, ED25519_PUBLIC_KEY_BYTES> ed25519{};
    // Any length here; 2,592 bytes is required only when verifying.
    Bytes ml_dsa;

    // Ed25519 key (32) ‖ n (u32 big-endian) ‖ ML-DSA key (n).
    Bytes to_bytes() const;
    // Trailing bytes after the declared parts are ignored.
    static CryptoResult<SignerPublicKey> from_bytes(ByteView bytes);

    bool operator==(const SignerPublicKey&) const = default;
};

struct HybridSignature {
    std::array<std::uint8_t, ED25519_SIGNATURE_BYTES> ed25519{};
    Bytes ml_dsa;

    // Ed25519 signature (64) ‖ n (u32 big-endian) ‖ ML-DSA signature (n).
    Bytes to_bytes() const;
    static CryptoResult<HybridSignature> from_bytes(ByteView bytes);

    bool operator==(const HybridSignature&) const = default;
};

// A signer's secret identity. Its secret parts are wiped when it goes away.
class SignerIdentity {
public:
    static SignerIdentity generate();

    // Signs HSIGN_DOMAIN_PREFIX ‖ message with both algorithms (ML-DSA-87 in
    // the pure mode with an empty context). Safe to call from several threads.
    HybridSignature sign(ByteView message) const;

    const SignerPublicKey& public_key() const { return public_key_; }

    // seed (32) ‖ n ‖ ML-DSA public key ‖ m ‖ ML-DSA secret key; keep it secret.
    Bytes serialize_secret() const;
    // Refuses malformed forms, and a public key that does not belong to the
    // secret key ("pq sk mismatch").
    static CryptoResult<SignerIdentity> deserialize_secret(ByteView bytes);

    ~SignerIdentity();
    SignerIdentity(const SignerIdentity&) = default;
    SignerIdentity& operator=(const SignerIdentity&) = default;

private:
    SignerIdentity() = default;

    SignerPublicKey public_key_;
    std::array<std::uint8_t, ED25519_SEED_BYTES> seed_{};
    std::array<std::uint8_t, 64> ed25519_secret_{};  // libsodium's seed ‖ public key form
    ml_dsa87::SecretKey ml_dsa_secret_;
};

namespace hsign {

// Success only when the Ed25519 part and then the ML-DSA-87 part both verify
// over HSIGN_DOMAIN_PREFIX ‖ message.
CryptoResult<void> verify(const SignerPublicKey& public_key, ByteView message, const HybridSignature& signature);

}  // namespace hsign
}  // namespace zevo::crypto
