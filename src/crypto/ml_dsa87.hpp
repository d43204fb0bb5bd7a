#pragma once
// ML-DSA-87 (FIPS 204) over PQClean's portable implementation: key generation,
// hedged signing and verification in the pure mode with a context string.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "crypto/crypto_error.hpp"

namespace zevo::crypto::ml_dsa87 {

inline constexpr std::size_t PUBLIC_KEY_BYTES = 2592;
inline constexpr std::size_t SECRET_KEY_BYTES = 4896;
inline constexpr std::size_t SIGNATURE_BYTES = 4627;
inline constexpr std::size_t SEED_BYTES = 32;        // the key-generation seed ξ
inline constexpr std::size_t RANDOMNESS_BYTES = 32;  // the per-signature randomness rnd
inline constexpr std::size_t MAX_CONTEXT_BYTES = 255;

using PublicKey = std::array<std::uint8_t, PUBLIC_KEY_BYTES>;
using Signature = std::array<std::uint8_t, SIGNATURE_BYTES>;

// A secret key; its bytes are wiped when it goes away.
class SecretKey {
public:
    SecretKey() = default;
    ~SecretKey();
    SecretKey(const SecretKey&) = default;
    SecretKey& operator=(const SecretKey&) = default;

    std::array<std::uint8_t, SECRET_KEY_BYTES> bytes{};
};

struct KeyPair {
    PublicKey public_key{};
    SecretKey secret_key;
};

// A fresh key pair from the operating system's random source.
KeyPair generate();
// The key pair that FIPS 204 derives from the 32-byte seed ξ.
KeyPair generate_from_seed(std::span<const std::uint8_t, SEED_BYTES> seed);

// Hedged signature (fresh randomness). nullopt only for a context over 255 bytes.
std::optional<Signature> sign(const SecretKey& secret_key, ByteView message, ByteView context = {});
// Signature with the caller's 32 bytes of randomness; all zeros gives the
// deterministic variant of FIPS 204.
std::optional<Signature> sign_with_randomness(const SecretKey& secret_key, ByteView message,
                                              std::span<const std::uint8_t, RANDOMNESS_BYTES> rnd,
                                              ByteView context = {});

// True only for a 2,592-byte key and a 4,627-byte signature that verify.
bool verify(ByteView public_key, ByteView message, ByteView signature, ByteView context = {});

// Reads a secret key: exactly 4,896 bytes, else the length error text.
CryptoResult<SecretKey> secret_key_from_bytes(ByteView bytes);

// The public key that belongs to a secret key, recomputed from its secret
// vectors; nullopt when the secret key is not one that key generation can make
// (inconsistent parts or coefficients out of range).
std::optional<PublicKey> public_key_of(const SecretKey& secret_key);

}  // namespace zevo::crypto::ml_dsa87
