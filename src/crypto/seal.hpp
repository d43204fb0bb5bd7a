#pragma once
// The sealed envelope: XChaCha20-Poly1305 under a 32-byte key with caller-
// supplied associated data. Envelope bytes: nonce (24) ‖ ciphertext ‖ tag (16).
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/crypto_error.hpp"

namespace zevo::crypto {

inline constexpr std::size_t SEAL_KEY_BYTES = 32;
inline constexpr std::size_t SEAL_NONCE_BYTES = 24;
inline constexpr std::size_t SEAL_TAG_BYTES = 16;
// The shortest envelope: nonce and tag around an empty plaintext.
inline constexpr std::size_t SEAL_OVERHEAD_BYTES = SEAL_NONCE_BYTES + SEAL_TAG_BYTES;

using SealKeyView = std::span<const std::uint8_t, SEAL_KEY_BYTES>;

// Encrypts with a fresh random nonce. Fails only with Encrypt "aead::Error"
// (a plaintext beyond the cipher's length limit).
CryptoResult<Bytes> seal_with_key(SealKeyView key, ByteView plaintext, ByteView associated_data);

// Fails with InvalidFormat "envelope too short" below 40 bytes, and with
// Decrypt "aead::Error" for a wrong key, wrong associated data or altered bytes.
CryptoResult<Bytes> open_with_key(SealKeyView key, ByteView envelope, ByteView associated_data);

}  // namespace zevo::crypto
