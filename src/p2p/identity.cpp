/*
 * Turns Ed25519 keys into peer ids and back, and signs and verifies messages with libsodium. A
 * public key is serialised as protobuf, and those bytes become a multihash: kept whole when short,
 * hashed with SHA-256 when long. Ids received as bytes or text all pass through from_bytes, so its
 * limits on code and digest length hold for both. The calls that generate keys or verify
 * signatures first make sure that libsodium is initialised.
 */
#include "p2p/identity.hpp"

#include "p2p/proto/keys.pb.h"

#include <sodium.h>

#include <cstring>

namespace zevo::p2p {

namespace {
struct SodiumInit {
    SodiumInit() {
        // sodium_init returns 0 the first time, 1 when already initialised and -1 on failure;
        // without it no key or signature can be made, so the process stops.
        if (sodium_init() < 0) std::abort();
    }
};
// The function-local static runs the constructor once, even when several threads arrive together.
void ensure_sodium() { static SodiumInit once; }
// An encoded Ed25519 key takes 2 + 2 + 32 = 36 bytes, so it stays inline and can be read back from
// the id.
constexpr std::size_t MAX_INLINE_KEY_LENGTH = 42;
}  // namespace

Result<PeerId> PeerId::from_bytes(ByteView bytes) {
    auto mh = multihash_decode(bytes);
    if (!mh) return Result<PeerId>::fail("peer id: " + mh.error());
    if (mh->code == MULTIHASH_IDENTITY) {
        if (mh->digest.size() > MAX_INLINE_KEY_LENGTH) return Result<PeerId>::fail("peer id: inline key too long");
    } else if (mh->code == MULTIHASH_SHA2_256) {
        if (mh->digest.size() != 32) return Result<PeerId>::fail("peer id: sha2-256 digest must be 32 bytes");
    } else {
        return Result<PeerId>::fail("peer id: unsupported multihash code");
    }
    PeerId id;
    // The whole multihash is stored, code and length included, so ids of different kinds never
    // compare equal.
    id.bytes_.assign(bytes.begin(), bytes.end());
    return id;
}

Result<PeerId> PeerId::parse(std::string_view text) {
    if (text.empty()) return Result<PeerId>::fail("peer id: empty text");
    auto raw = base58_decode(text);
    if (!raw) return Result<PeerId>::fail("peer id: not base58btc text: " + std::string(text));
    return from_bytes(*raw);
}

PeerId PeerId::from_public_key(ByteView encoded) {
    PeerId id;
    if (encoded.size() <= MAX_INLINE_KEY_LENGTH) {
        id.bytes_ = multihash_encode(MULTIHASH_IDENTITY, encoded);
    } else {
        id.bytes_ = multihash_encode(MULTIHASH_SHA2_256, sha256(encoded));
    }
    return id;
}

std::optional<std::array<std::uint8_t, 32>> PeerId::ed25519_key() const {
    auto mh = multihash_decode(bytes_);
    // A hashed id cannot give its key back.
    if (!mh || mh->code != MULTIHASH_IDENTITY) return std::nullopt;
    auto key = PublicKey::decode(mh->digest);
    if (!key) return std::nullopt;
    return key->key;
}

Bytes PublicKey::encode() const {
    // Field 1 (varint) Ed25519, field 2 (bytes) the 32-byte key: the canonical form.
    pb::PublicKey msg;
    msg.set_type(pb::Ed25519);
    msg.set_data(key.data(), key.size());
    std::string s = msg.SerializeAsString();
    return Bytes(s.begin(), s.end());
}

Result<PublicKey> PublicKey::decode(ByteView encoded) {
    pb::PublicKey msg;
    if (!msg.ParseFromArray(encoded.data(), static_cast<int>(encoded.size())))
        return Result<PublicKey>::fail("public key: not a protobuf PublicKey");
    if (msg.type() != pb::Ed25519) return Result<PublicKey>::fail("public key: only Ed25519 keys are accepted");
    if (msg.data().size() != 32) return Result<PublicKey>::fail("public key: Ed25519 key must be 32 bytes");
    PublicKey out;
    std::memcpy(out.key.data(), msg.data().data(), 32);
    return out;
}

bool PublicKey::verify(ByteView message, ByteView signature) const {
    ensure_sodium();
    // libsodium takes no signature length and would read past a shorter buffer.
    if (signature.size() != crypto_sign_BYTES) return false;
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

Keypair Keypair::generate() {
    ensure_sodium();
    std::array<std::uint8_t, 32> seed;
    randombytes_buf(seed.data(), seed.size());
    auto kp = from_seed(seed);
    // Unlike a plain memset, this wipe is not optimised away.
    sodium_memzero(seed.data(), seed.size());
    return kp;
}

Keypair Keypair::from_seed(const std::array<std::uint8_t, 32>& seed) {
    ensure_sodium();
    Keypair kp;
    crypto_sign_seed_keypair(kp.public_.key.data(), kp.secret_.data(), seed.data());
    return kp;
}

Bytes Keypair::sign(ByteView message) const {
    Bytes sig(crypto_sign_BYTES);
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
    return sig;
}

}  // namespace zevo::p2p
