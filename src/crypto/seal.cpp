/*
 * Seals a byte string into one envelope and opens it again with libsodium. Both functions first
 * make sure the library is initialised, then copy the key into a guard object that wipes it on
 * every return path. Sealing puts the nonce at the front of the output and encrypts right behind
 * it; opening splits the same layout and returns bytes after the tag has verified.
 */
#include "crypto/seal.hpp"

#include <algorithm>
#include <array>

#include <sodium.h>

#include "crypto/sodium_init.hpp"

namespace zevo::crypto {
namespace {

// The pointer offsets and buffer sizes below use the header's constants, so the build stops if
// they differ from libsodium's.
static_assert(SEAL_KEY_BYTES == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(SEAL_NONCE_BYTES == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(SEAL_TAG_BYTES == crypto_aead_xchacha20poly1305_ietf_ABYTES);

constexpr const char* AEAD_ERROR = "aead::Error";

// The operation's own copy of the key, wiped when the operation ends.
class WorkingKey {
public:
    explicit WorkingKey(SealKeyView key) { std::copy(key.begin(), key.end(), bytes_.begin()); }
    ~WorkingKey() { sodium_memzero(bytes_.data(), bytes_.size()); }
    WorkingKey(const WorkingKey&) = delete;
    WorkingKey& operator=(const WorkingKey&) = delete;
    const unsigned char* data() const { return bytes_.data(); }

private:
    std::array<unsigned char, SEAL_KEY_BYTES> bytes_{};
};

}  // namespace

CryptoResult<Bytes> seal_with_key(SealKeyView key, ByteView plaintext, ByteView associated_data) {
    ensure_sodium();
    WorkingKey k(key);
    // The second test keeps the buffer size from wrapping around in the addition below.
    if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX ||
        plaintext.size() > SIZE_MAX - SEAL_OVERHEAD_BYTES) {
        return CryptoError::encrypt(AEAD_ERROR);
    }
    // A 100-byte plaintext gives 140 bytes: 24 nonce, 100 ciphertext, 16 tag.
    Bytes out(SEAL_OVERHEAD_BYTES + plaintext.size());
    random_bytes(std::span<std::uint8_t>(out.data(), SEAL_NONCE_BYTES));
    unsigned long long written = 0;
    int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
        out.data() + SEAL_NONCE_BYTES, &written, plaintext.data(), plaintext.size(),
        associated_data.data(), associated_data.size(), nullptr, out.data(), k.data());
    if (rc != 0 || written != plaintext.size() + SEAL_TAG_BYTES) return CryptoError::encrypt(AEAD_ERROR);
    return out;
}

CryptoResult<Bytes> open_with_key(SealKeyView key, ByteView envelope, ByteView associated_data) {
    ensure_sodium();
    WorkingKey k(key);
    // Must come before the subtractions: sizes are unsigned, so a 10-byte envelope would wrap to a
    // huge length.
    if (envelope.size() < SEAL_OVERHEAD_BYTES) return CryptoError::invalid_format("envelope too short");
    const std::uint8_t* nonce = envelope.data();
    const std::uint8_t* sealed = envelope.data() + SEAL_NONCE_BYTES;
    const std::size_t sealed_len = envelope.size() - SEAL_NONCE_BYTES;
    // A 140-byte envelope has sealed_len 116 and leaves 100 bytes of plaintext.
    Bytes out(sealed_len - SEAL_TAG_BYTES);
    unsigned long long written = 0;
    int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        out.data(), &written, nullptr, sealed, sealed_len, associated_data.data(),
        associated_data.size(), nonce, k.data());
    if (rc != 0) {
        sodium_memzero(out.data(), out.size());
        return CryptoError::decrypt(AEAD_ERROR);
    }
    out.resize(static_cast<std::size_t>(written));
    return out;
}

}  // namespace zevo::crypto
