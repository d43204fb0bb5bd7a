/*
 * Creates signer identities, signs with Ed25519 and ML-DSA-87 together, checks such signatures,
 * and converts keys, signatures and identities to and from bytes. Signing and verifying both start
 * by building the same prefixed message, so the two sides must agree on that prefix. The public
 * forms share one writer and one reader, while the secret form has its own layout with two length
 * fields. Malformed bytes come back as InvalidFormat errors, not as partly filled objects.
 */
#include "crypto/hybrid.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <sodium.h>

#include "crypto/sodium_init.hpp"

namespace zevo::crypto {
namespace {

static_assert(ED25519_PUBLIC_KEY_BYTES == crypto_sign_ed25519_PUBLICKEYBYTES);
static_assert(ED25519_SEED_BYTES == crypto_sign_ed25519_SEEDBYTES);
static_assert(ED25519_SIGNATURE_BYTES == crypto_sign_ed25519_BYTES);
static_assert(SIGNER_PUBLIC_KEY_BYTES == 2628 && HYBRID_SIGNATURE_BYTES == 4695 && SIGNER_SECRET_BYTES == 7528);

// Big-endian: 2592 is 0x0A20 and is written as 00 00 0A 20. The value must fit in 32 bits, as
// higher bits are dropped.
void put_u32(Bytes& out, std::size_t n) {
    const auto v = static_cast<std::uint32_t>(n);
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// Reads a length field; the caller has checked that 4 bytes are there. The
// result is 64-bit so that offset + n never wraps.
std::uint64_t get_u32(ByteView in, std::size_t at) {
    return (std::uint64_t{in[at]} << 24) | (std::uint64_t{in[at + 1]} << 16) |
           (std::uint64_t{in[at + 2]} << 8) | std::uint64_t{in[at + 3]};
}

void append(Bytes& out, ByteView part) { out.insert(out.end(), part.begin(), part.end()); }

Bytes prefixed(ByteView message) {
    Bytes m;
    m.reserve(HSIGN_DOMAIN_PREFIX.size() + message.size());
    append(m, bytes_of(HSIGN_DOMAIN_PREFIX));
    append(m, message);
    return m;
}

std::string length_error(const char* expected, std::size_t n, std::size_t got) {
    return std::string("invalid length: expected ") + expected + std::to_string(n) + " bytes, got " +
           std::to_string(got);
}

// Both public forms are a fixed-size part, a length field and that many bytes.
template <std::size_t Fixed>
Bytes write_form(const std::array<std::uint8_t, Fixed>& fixed, const Bytes& variable) {
    Bytes out;
    out.reserve(Fixed + LENGTH_FIELD_BYTES + variable.size());
    append(out, fixed);
    put_u32(out, variable.size());
    append(out, variable);
    return out;
}

// The inverse of write_form; nullopt means success. For a signer key the head is 32 + 4 = 36
// bytes, so n = 2592 needs at least 36 + 2592 = 2628 bytes. Both outputs stay untouched on
// failure.
template <std::size_t Fixed>
std::optional<CryptoError> read_form(ByteView bytes, std::array<std::uint8_t, Fixed>& fixed, Bytes& variable,
                                     const char* short_detail, const char* truncated_detail) {
    constexpr std::size_t head = Fixed + LENGTH_FIELD_BYTES;
    if (bytes.size() < head) return CryptoError::invalid_format(short_detail);
    const std::uint64_t n = get_u32(bytes, Fixed);
    // Must come before subspan, which does no bounds check of its own: n is whatever the input
    // claims, up to 4294967295.
    if (bytes.size() < head + n) return CryptoError::invalid_format(truncated_detail);
    std::copy_n(bytes.begin(), Fixed, fixed.begin());
    const ByteView part = bytes.subspan(head, n);
    variable.assign(part.begin(), part.end());
    return std::nullopt;
}

}  // namespace

Bytes SignerPublicKey::to_bytes() const { return write_form(ed25519, ml_dsa); }

CryptoResult<SignerPublicKey> SignerPublicKey::from_bytes(ByteView bytes) {
    SignerPublicKey pk;
    if (auto err = read_form(bytes, pk.ed25519, pk.ml_dsa, "signer pubkey too short", "signer pubkey pq truncated")) {
        return *err;
    }
    return pk;
}

Bytes HybridSignature::to_bytes() const { return write_form(ed25519, ml_dsa); }

CryptoResult<HybridSignature> HybridSignature::from_bytes(ByteView bytes) {
    HybridSignature sig;
    if (auto err = read_form(bytes, sig.ed25519, sig.ml_dsa, "hsig header", "hsig pq truncated")) return *err;
    return sig;
}

// ---- identity -------------------------------------------------------------------

SignerIdentity::~SignerIdentity() {
    sodium_memzero(seed_.data(), seed_.size());
    sodium_memzero(ed25519_secret_.data(), ed25519_secret_.size());
}

SignerIdentity SignerIdentity::generate() {
    ensure_sodium();
    SignerIdentity id;
    random_bytes(id.seed_);
    // The Ed25519 pair is derived from the seed, so the seed alone is enough to restore it in
    // deserialize_secret.
    crypto_sign_ed25519_seed_keypair(id.public_key_.ed25519.data(), id.ed25519_secret_.data(), id.seed_.data());
    ml_dsa87::KeyPair kp = ml_dsa87::generate();
    id.public_key_.ml_dsa.assign(kp.public_key.begin(), kp.public_key.end());
    // This copies the key; the one left in kp is wiped when kp is destroyed.
    id.ml_dsa_secret_ = kp.secret_key;
    return id;
}

HybridSignature SignerIdentity::sign(ByteView message) const {
    ensure_sodium();
    const Bytes m = prefixed(message);
    HybridSignature sig;
    crypto_sign_ed25519_detached(sig.ed25519.data(), nullptr, m.data(), m.size(), ed25519_secret_.data());
    // The context is empty, so signing cannot fail.
    const auto pq = ml_dsa87::sign(ml_dsa_secret_, m);
    if (pq) sig.ml_dsa.assign(pq->begin(), pq->end());
    return sig;
}

Bytes SignerIdentity::serialize_secret() const {
    Bytes out;
    // Reserving the full size keeps the appends from reallocating, which would leave secret bytes
    // behind in freed buffers.
    out.reserve(ED25519_SEED_BYTES + 2 * LENGTH_FIELD_BYTES + public_key_.ml_dsa.size() + ml_dsa87::SECRET_KEY_BYTES);
    append(out, seed_);
    put_u32(out, public_key_.ml_dsa.size());
    append(out, public_key_.ml_dsa);
    put_u32(out, ml_dsa_secret_.bytes.size());
    append(out, ml_dsa_secret_.bytes);
    return out;
}

// Walks the two length fields, checks that the ML-DSA keys belong together, then rebuilds the
// Ed25519 pair from the seed. With the usual sizes, n = 2592 is read at offset 32, m = 4896 at 36
// + 2592 = 2628, and the secret key runs from 2632 up to 7528. Bytes after that are ignored.
CryptoResult<SignerIdentity> SignerIdentity::deserialize_secret(ByteView bytes) {
    constexpr std::size_t head = ED25519_SEED_BYTES + LENGTH_FIELD_BYTES;  // 36
    if (bytes.size() < head) return CryptoError::invalid_format("signer secret too short");
    const std::uint64_t n = get_u32(bytes, ED25519_SEED_BYTES);
    // Also covers the second length field, since get_u32 reads its 4 bytes unchecked.
    if (bytes.size() < n + head + LENGTH_FIELD_BYTES) return CryptoError::invalid_format("pq pk truncated");
    const std::uint64_t m = get_u32(bytes, head + n);
    if (bytes.size() < n + m + head + LENGTH_FIELD_BYTES) return CryptoError::invalid_format("pq sk truncated");

    const ByteView pq_pk = bytes.subspan(head, n);
    const ByteView pq_sk = bytes.subspan(head + n + LENGTH_FIELD_BYTES, m);
    auto sk = ml_dsa87::secret_key_from_bytes(pq_sk);
    if (!sk) return CryptoError::invalid_format("pq sk parse: " + sk.error().detail);

    // The stored public key must be the one the secret key implies, or the
    // identity would publish a key that its own signatures do not verify under.
    const auto implied = ml_dsa87::public_key_of(*sk);
    if (!implied) return CryptoError::invalid_format("pq sk parse: not a well-formed ML-DSA-87 secret key");
    // The sizes are compared first because std::equal takes its length from pq_pk alone and would
    // run past the end of implied if the stored key were longer.
    if (pq_pk.size() != implied->size() || !std::equal(pq_pk.begin(), pq_pk.end(), implied->begin())) {
        return CryptoError::invalid_format("pq sk mismatch: the stored public key does not belong to the secret key");
    }

    ensure_sodium();
    SignerIdentity id;
    std::copy_n(bytes.begin(), ED25519_SEED_BYTES, id.seed_.begin());
    // The form holds no Ed25519 public key, so there is nothing to compare: the seed gives both
    // halves.
    crypto_sign_ed25519_seed_keypair(id.public_key_.ed25519.data(), id.ed25519_secret_.data(), id.seed_.data());
    id.public_key_.ml_dsa.assign(pq_pk.begin(), pq_pk.end());
    id.ml_dsa_secret_ = *sk;
    return id;
}

// ---- verification -----------------------------------------------------------------

namespace hsign {

// The checks run from Ed25519 to ML-DSA, and the first failure decides the error. An unusable key
// or an oversized signature gives InvalidFormat; a part that does not verify gives Decrypt.
CryptoResult<void> verify(const SignerPublicKey& public_key, ByteView message, const HybridSignature& signature) {
    ensure_sodium();
    const Bytes m = prefixed(message);

    if (crypto_core_ed25519_is_valid_point(public_key.ed25519.data()) != 1) {
        return CryptoError::invalid_format("ed pk: not a valid Ed25519 public key point");
    }
    if (crypto_sign_ed25519_verify_detached(signature.ed25519.data(), m.data(), m.size(),
                                            public_key.ed25519.data()) != 0) {
        return CryptoError::decrypt("ed verify: signature does not verify");
    }
    if (public_key.ml_dsa.size() != ml_dsa87::PUBLIC_KEY_BYTES) {
        return CryptoError::invalid_format("pq pk: " +
                                           length_error("", ml_dsa87::PUBLIC_KEY_BYTES, public_key.ml_dsa.size()));
    }
    // Only an oversized signature stops here. A shorter one, say 0 bytes, goes on to
    // ml_dsa87::verify, which returns false for it, and is then reported as "pq verify: invalid
    // length: expected 4627 bytes, got 0".
    if (signature.ml_dsa.size() > ml_dsa87::SIGNATURE_BYTES) {
        return CryptoError::invalid_format(
            "pq sig parse: " + length_error("at most ", ml_dsa87::SIGNATURE_BYTES, signature.ml_dsa.size()));
    }
    if (!ml_dsa87::verify(public_key.ml_dsa, m, signature.ml_dsa)) {
        return CryptoError::decrypt(signature.ml_dsa.size() == ml_dsa87::SIGNATURE_BYTES
                                        ? "pq verify: signature does not verify"
                                        : "pq verify: " + length_error("", ml_dsa87::SIGNATURE_BYTES,
                                                                       signature.ml_dsa.size()));
    }
    return {};
}

}  // namespace hsign
}  // namespace zevo::crypto
