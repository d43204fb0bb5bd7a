/*
 * Puts typed, size-checked functions over PQClean's C routines for key generation, signing and
 * verification. PQClean draws its randomness through a callback defined here, which normally asks
 * the system source. To fix the seed or the signing randomness, a function places a FixedRandom on
 * its stack before calling PQClean, and the callback then serves those bytes to the same thread.
 */
#include "crypto/ml_dsa87.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include <sodium.h>

#include "crypto/sodium_init.hpp"

extern "C" {
#include "api.h"
#include "randombytes.h"
int zevo_mldsa87_public_from_secret(std::uint8_t* pk, const std::uint8_t* sk);
}

// The C routines get bare pointers to these arrays, so a size mismatch would let them read or
// write past the end.
static_assert(zevo::crypto::ml_dsa87::PUBLIC_KEY_BYTES == PQCLEAN_MLDSA87_CLEAN_CRYPTO_PUBLICKEYBYTES);
static_assert(zevo::crypto::ml_dsa87::SECRET_KEY_BYTES == PQCLEAN_MLDSA87_CLEAN_CRYPTO_SECRETKEYBYTES);
static_assert(zevo::crypto::ml_dsa87::SIGNATURE_BYTES == PQCLEAN_MLDSA87_CLEAN_CRYPTO_BYTES);

namespace {
// Bytes that the next random draws of this thread take instead of the system
// source: how a seed or the signing randomness is handed to PQClean.
thread_local const std::uint8_t* g_fixed_random = nullptr;
thread_local std::size_t g_fixed_left = 0;

// Lends bytes to this thread's draws for the guard's lifetime; the pointer is borrowed, so the
// bytes must outlive it. Guards must not be nested: the destructor clears the globals and does not
// bring back an outer guard's bytes.
class FixedRandom {
public:
    FixedRandom(const std::uint8_t* bytes, std::size_t n) {
        g_fixed_random = bytes;
        g_fixed_left = n;
    }
    ~FixedRandom() {
        g_fixed_random = nullptr;
        g_fixed_left = 0;
    }
    FixedRandom(const FixedRandom&) = delete;
    FixedRandom& operator=(const FixedRandom&) = delete;
};
}  // namespace

// PQClean's random source.
extern "C" int PQCLEAN_randombytes(std::uint8_t* output, std::size_t n) {
    // A draw is served whole from one source, never mixed. With 32 bytes lent, a 32-byte draw
    // takes them all and leaves 0, so a later draw goes to the system source.
    if (g_fixed_random != nullptr && g_fixed_left >= n) {
        std::memcpy(output, g_fixed_random, n);
        g_fixed_random += n;
        g_fixed_left -= n;
        return 0;
    }
    zevo::crypto::random_bytes(std::span<std::uint8_t>(output, n));
    return 0;
}

namespace zevo::crypto::ml_dsa87 {

SecretKey::~SecretKey() { sodium_memzero(bytes.data(), bytes.size()); }

KeyPair generate() {
    ensure_sodium();
    KeyPair kp;
    PQCLEAN_MLDSA87_CLEAN_crypto_sign_keypair(kp.public_key.data(), kp.secret_key.bytes.data());
    return kp;
}

KeyPair generate_from_seed(std::span<const std::uint8_t, SEED_BYTES> seed) {
    KeyPair kp;
    // Key generation draws its 32-byte seed through the callback, so the guard must be in place
    // before the call.
    FixedRandom fixed(seed.data(), seed.size());
    PQCLEAN_MLDSA87_CLEAN_crypto_sign_keypair(kp.public_key.data(), kp.secret_key.bytes.data());
    return kp;
}

namespace {
// Shared by both signing functions, which differ in where the random draw gets its bytes. A
// 256-byte context gives nullopt, as FIPS 204 stores the context length in one byte.
std::optional<Signature> sign_now(const SecretKey& secret_key, ByteView message, ByteView context) {
    if (context.size() > MAX_CONTEXT_BYTES) return std::nullopt;
    Signature sig{};
    std::size_t len = 0;
    int rc = PQCLEAN_MLDSA87_CLEAN_crypto_sign_signature_ctx(
        sig.data(), &len, message.data(), message.size(), context.data(), context.size(),
        secret_key.bytes.data());
    if (rc != 0 || len != SIGNATURE_BYTES) return std::nullopt;
    return sig;
}
}  // namespace

std::optional<Signature> sign(const SecretKey& secret_key, ByteView message, ByteView context) {
    ensure_sodium();
    return sign_now(secret_key, message, context);
}

std::optional<Signature> sign_with_randomness(const SecretKey& secret_key, ByteView message,
                                              std::span<const std::uint8_t, RANDOMNESS_BYTES> rnd,
                                              ByteView context) {
    FixedRandom fixed(rnd.data(), rnd.size());
    return sign_now(secret_key, message, context);
}

bool verify(ByteView public_key, ByteView message, ByteView signature, ByteView context) {
    // PQClean takes the key without a length, so a short one would be read past its end; this
    // check has to come first.
    if (public_key.size() != PUBLIC_KEY_BYTES || signature.size() != SIGNATURE_BYTES ||
        context.size() > MAX_CONTEXT_BYTES) {
        return false;
    }
    return PQCLEAN_MLDSA87_CLEAN_crypto_sign_verify_ctx(signature.data(), signature.size(), message.data(),
                                                        message.size(), context.data(), context.size(),
                                                        public_key.data()) == 0;
}

// Checks the length only; whether the contents fit together is left to public_key_of.
CryptoResult<SecretKey> secret_key_from_bytes(ByteView bytes) {
    if (bytes.size() != SECRET_KEY_BYTES) {
        return CryptoError::invalid_format("invalid length: expected " + std::to_string(SECRET_KEY_BYTES) +
                                           " bytes, got " + std::to_string(bytes.size()));
    }
    SecretKey sk;
    std::copy(bytes.begin(), bytes.end(), sk.bytes.begin());
    return sk;
}

std::optional<PublicKey> public_key_of(const SecretKey& secret_key) {
    PublicKey pk{};
    if (zevo_mldsa87_public_from_secret(pk.data(), secret_key.bytes.data()) != 0) return std::nullopt;
    return pk;
}

}  // namespace zevo::crypto::ml_dsa87
