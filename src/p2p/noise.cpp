/*
 * Turns a plain byte stream into an encrypted, authenticated one. secure drives a Handshake
 * through three messages, which mix the bytes exchanged into h_ and the DH results into ck_, so
 * both ends derive the same keys only from the same transcript. split then yields one CipherState
 * per direction, and SecureStream frames, seals and opens the data with them. Nonces are counted
 * on each side and not sent, so frames must be opened in the order they were sealed.
 */
#include "p2p/noise.hpp"


#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>

namespace zevo::p2p::noise {

namespace {

constexpr std::string_view PROTOCOL_NAME = "Noise_XX_25519_ChaChaPoly_SHA256";
using Key = std::array<std::uint8_t, 32>;

// data1 and data2 are authenticated as one concatenated input, which spares hkdf2 from building a
// joined buffer.
Key hmac(ByteView key, ByteView data1, ByteView data2 = {}) {
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, key.data(), key.size());
    crypto_auth_hmacsha256_update(&st, data1.data(), data1.size());
    if (!data2.empty()) crypto_auth_hmacsha256_update(&st, data2.data(), data2.size());
    Key out;
    crypto_auth_hmacsha256_final(&st, out.data());
    return out;
}

// HKDF with two outputs, as the Noise framework defines it.
std::pair<Key, Key> hkdf2(const Key& ck, ByteView ikm) {
    // The chaining key serves as the HMAC key and the new secret as its data; both outputs then
    // come from temp, the second also covering the first. `ikm` may be empty, as it is in split.
    Key temp = hmac(ck, ikm);
    const std::uint8_t one = 1, two = 2;
    Key out1 = hmac(temp, ByteView(&one, 1));
    Key out2 = hmac(temp, out1, ByteView(&two, 1));
    sodium_memzero(temp.data(), temp.size());
    return {out1, out2};
}

// Lays the counter out as Noise does for ChaChaPoly: four zero bytes, then the 64-bit value in
// little-endian order. For n = 258, out[4] is 2, out[5] is 1 and the rest are 0.
void make_nonce(std::uint64_t n, std::uint8_t out[12]) {
    std::memset(out, 0, 12);
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

// libsodium reports failure when the shared secret comes out all zero, which happens for low-order
// public keys; going on would mix in a secret that does not depend on our private key.
Status dh(Key& out, const Key& priv, const Key& pub) {
    if (crypto_scalarmult(out.data(), priv.data(), pub.data()) != 0) return Status::fail("noise: invalid DH key");
    return Status::success();
}

}  // namespace

namespace {

// Returns a context that already holds the cipher and the key, so seal and open set just a nonce
// per message and skip the key setup. The cipher is fetched once per process and kept. Null means
// that OpenSSL could not provide the cipher or the context; callers must check for it.
std::shared_ptr<void> cipher_context(const Key& key, bool seal) {
    static EVP_CIPHER* const chachapoly = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (!chachapoly) return nullptr;
    std::shared_ptr<void> ctx(EVP_CIPHER_CTX_new(), [](void* c) { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(c)); });
    if (!ctx || EVP_CipherInit_ex(static_cast<EVP_CIPHER_CTX*>(ctx.get()), chachapoly, nullptr, key.data(), nullptr,
                                  seal ? 1 : 0) != 1)
        return nullptr;
    return ctx;
}

// Feeds the associated data and the message; OpenSSL takes int lengths, and
// every Noise message is far below that.
bool cipher_update(EVP_CIPHER_CTX* ctx, ByteView ad, const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
    // A null output pointer tells OpenSSL that the bytes are associated data, which has to go in
    // before the message. An empty message skips its update and still gets a tag.
    int n = 0;
    if (!ad.empty() && EVP_CipherUpdate(ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1) return false;
    return len == 0 || EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(len)) == 1;
}

}  // namespace

// `out` needs room for len + TAG_SIZE bytes, as the tag lands right behind the ciphertext. The
// nonce advances only after success, in step with the peer's open.
Status CipherState::seal(ByteView ad, const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
    // Noise reserves the highest nonce value, so the state stops here; wrapping to 0 would reuse a
    // nonce under the same key.
    if (nonce_ == UINT64_MAX) return Status::fail("noise: nonce exhausted");
    if (!seal_ctx_) seal_ctx_ = cipher_context(key_, true);
    auto* ctx = static_cast<EVP_CIPHER_CTX*>(seal_ctx_.get());
    std::uint8_t nonce[12];
    make_nonce(nonce_, nonce);
    int n = 0;
    // Null cipher and key arguments keep those set by cipher_context and replace the nonce alone.
    if (!ctx || EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, 1) != 1 || !cipher_update(ctx, ad, in, len, out) ||
        EVP_CipherFinal_ex(ctx, out + len, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(TAG_SIZE), out + len) != 1)
        return Status::fail("noise: encryption failed");
    ++nonce_;
    return Status::success();
}

// The plaintext reaches `out` before the tag is checked, so on failure the caller must discard
// those bytes; decrypt, decrypt_in_place and decrypt_to each wipe them. A failed open leaves the
// nonce where it was.
Status CipherState::open(ByteView ad, const std::uint8_t* in, std::size_t len, const std::uint8_t* tag,
                         std::uint8_t* out) {
    if (nonce_ == UINT64_MAX) return Status::fail("noise: nonce exhausted");
    if (!open_ctx_) open_ctx_ = cipher_context(key_, false);
    auto* ctx = static_cast<EVP_CIPHER_CTX*>(open_ctx_.get());
    if (!ctx) return Status::fail("noise: decryption failed (no cipher)");
    std::uint8_t nonce[12], expected[TAG_SIZE];
    make_nonce(nonce_, nonce);
    std::memcpy(expected, tag, TAG_SIZE);  // `out` may overwrite the tag's neighbourhood, never the tag itself
    int n = 0;
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, 0) != 1 || !cipher_update(ctx, ad, in, len, out) ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(TAG_SIZE), expected) != 1 ||
        EVP_CipherFinal_ex(ctx, out + len, &n) != 1)
        return Status::fail("noise: decryption failed (bad tag)");
    ++nonce_;
    return Status::success();
}

Status CipherState::encrypt(ByteView ad, ByteView plain, Bytes& out) {
    // Before the first mix_key there is no key, and Noise then passes data through unchanged with
    // no tag, so the output length equals the input length.
    if (!has_key_) {
        append(out, plain);
        return Status::success();
    }
    std::size_t at = out.size();
    // The resize may move the buffer, so `plain` must not point into `out`. On failure `out`
    // shrinks back to its former length, and earlier content stays.
    out.resize(at + plain.size() + TAG_SIZE);
    auto st = seal(ad, plain.data(), plain.size(), out.data() + at);
    if (!st) out.resize(at);
    return st;
}

Status CipherState::decrypt(ByteView ad, ByteView cipher, Bytes& out) {
    if (!has_key_) {
        append(out, cipher);
        return Status::success();
    }
    // Without this check the subtraction below would wrap around to a huge length.
    if (cipher.size() < TAG_SIZE) return Status::fail("noise: ciphertext shorter than its tag");
    const std::size_t len = cipher.size() - TAG_SIZE;
    std::size_t at = out.size();
    out.resize(at + len);
    auto st = open(ad, cipher.data(), len, cipher.data() + len, out.data() + at);
    if (!st) {
        // What was written is unauthenticated: it is wiped, not handed on.
        sodium_memzero(out.data() + at, len);
        out.resize(at);
    }
    return st;
}

Status CipherState::encrypt_into(ByteView ad, ByteView plain, std::uint8_t* out) {
    if (!has_key_) {
        if (!plain.empty()) std::memmove(out, plain.data(), plain.size());
        return Status::success();
    }
    return seal(ad, plain.data(), plain.size(), out);
}

// An unkeyed state leaves the frame as it is and returns its full size. On failure the whole frame
// is wiped, ciphertext and tag included, so it cannot be tried again.
Result<std::size_t> CipherState::decrypt_in_place(ByteView ad, std::span<std::uint8_t> frame) {
    using R = Result<std::size_t>;
    if (!has_key_) return frame.size();
    if (frame.size() < TAG_SIZE) return R::fail("noise: ciphertext shorter than its tag");
    const std::size_t len = frame.size() - TAG_SIZE;
    if (auto st = open(ad, frame.data(), len, frame.data() + len, frame.data()); !st) {
        sodium_memzero(frame.data(), frame.size());
        return R::fail(st.error());
    }
    return len;
}

Result<std::size_t> CipherState::decrypt_to(ByteView ad, ByteView frame, std::uint8_t* out) {
    using R = Result<std::size_t>;
    if (!has_key_) {
        if (!frame.empty()) std::memmove(out, frame.data(), frame.size());
        return frame.size();
    }
    if (frame.size() < TAG_SIZE) return R::fail("noise: ciphertext shorter than its tag");
    const std::size_t len = frame.size() - TAG_SIZE;
    // `out` must not overlap the tag at the end of `frame` if the frame is to stay intact; on
    // failure the `len` bytes written to `out` are zeroed.
    if (auto st = open(ad, frame.data(), len, frame.data() + len, out); !st) {
        sodium_memzero(out, len);
        return R::fail(st.error());
    }
    return len;
}

// Keeps a reference to `identity`, so the key pair must outlive the handshake. Both X25519 key
// pairs are fresh for each handshake; the long-term identity takes part by signing the static one
// in the payload.
Handshake::Handshake(bool initiator, const Keypair& identity, std::optional<PeerId> expected_remote,
                     PayloadBuilder builder)
    : initiator_(initiator), identity_(identity), expected_(std::move(expected_remote)), builder_(std::move(builder)) {
    // Noise uses the protocol name directly as the first hash when it fits in 32 bytes and hashes
    // it when it is longer. At exactly 32 bytes it needs no padding either, and the assertion
    // guards the copy below.
    static_assert(PROTOCOL_NAME.size() == 32);
    std::memcpy(h_.data(), PROTOCOL_NAME.data(), 32);
    ck_ = h_;
    // Hashing an empty input still changes h_, so both ends must perform this step to stay in
    // agreement.
    mix_hash({});  // empty prologue
    randombytes_buf(s_priv_.data(), 32);
    crypto_scalarmult_base(s_pub_.data(), s_priv_.data());
    randombytes_buf(e_priv_.data(), 32);
    crypto_scalarmult_base(e_pub_.data(), e_priv_.data());
}

void Handshake::mix_hash(ByteView data) {
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    crypto_hash_sha256_update(&st, h_.data(), h_.size());
    crypto_hash_sha256_update(&st, data.data(), data.size());
    crypto_hash_sha256_final(&st, h_.data());
}

// Installing the new key also resets the nonce of cs_ to 0, so the count restarts after each DH
// step.
void Handshake::mix_key(ByteView ikm) {
    auto [ck, k] = hkdf2(ck_, ikm);
    ck_ = ck;
    cs_.set_key(k);
}

// The associated data is h_ as it stood before this field, which ties the ciphertext to everything
// exchanged so far. Only the bytes appended here are hashed, hence the subspan from the old end.
Status Handshake::encrypt_and_hash(ByteView plain, Bytes& out) {
    std::size_t at = out.size();
    if (auto st = cs_.encrypt(h_, plain, out); !st) return st;
    mix_hash(ByteView(out).subspan(at));
    return Status::success();
}

Status Handshake::decrypt_and_hash(ByteView cipher, Bytes& out) {
    Key h_before = h_;
    if (auto st = cs_.decrypt(h_before, cipher, out); !st) return st;
    // The ciphertext is hashed, not the plaintext, to match what encrypt_and_hash did on the other
    // side. A failed decryption leaves h_ as it was.
    mix_hash(cipher);
    return Status::success();
}

// Proves that the holder of the identity key vouches for the static key used in this handshake, so
// rs_ must be filled in before the call. The peer id is derived from the verified key and then
// compared with the dialled one; with no expected id, any peer with a valid signature is accepted.
Status Handshake::verify_payload(ByteView payload) {
    auto p = decode_handshake_payload(payload);
    if (!p) return Status::fail(p.error());
    Bytes signed_data(SIGNATURE_PREFIX.begin(), SIGNATURE_PREFIX.end());
    append(signed_data, rs_);
    if (!p->identity_key.verify(signed_data, p->identity_sig))
        return Status::fail("noise: static-key signature does not verify");
    remote_identity_ = p->identity_key;
    remote_peer_ = p->identity_key.peer_id();
    if (expected_ && *expected_ != remote_peer_)
        return Status::fail("noise: peer id mismatch: dialled " + expected_->to_string() + ", remote is " +
                            remote_peer_.to_string());
    return Status::success();
}

// Which message to build follows from the role and step_, and step_ advances only when the whole
// message succeeded. An error can leave h_, ck_ and cs_ partly advanced, so a failed handshake has
// to be dropped and started anew.
Result<Bytes> Handshake::write_message() {
    using R = Result<Bytes>;
    Bytes out;
    if (initiator_ && step_ == 0) {
        // -> e
        append(out, e_pub_);
        mix_hash(e_pub_);
        // No key exists yet, so the empty payload adds no bytes and the message is just the
        // 32-byte ephemeral key; the call still updates h_, as the reader does.
        if (auto st = encrypt_and_hash({}, out); !st) return R::fail(st.error());
    } else if (!initiator_ && step_ == 1) {
        // <- e, ee, s, es
        append(out, e_pub_);
        mix_hash(e_pub_);
        Key shared;
        if (auto st = dh(shared, e_priv_, re_); !st) return R::fail(st.error());
        mix_key(shared);
        if (auto st = encrypt_and_hash(s_pub_, out); !st) return R::fail(st.error());
        // The order of the DH steps and encrypted fields must mirror read_message. The initiator
        // gets this same secret from its ephemeral private key and our static public key, which it
        // can decrypt thanks to the preceding step.
        if (auto st = dh(shared, s_priv_, re_); !st) return R::fail(st.error());
        mix_key(shared);
        sodium_memzero(shared.data(), shared.size());
        if (auto st = encrypt_and_hash(builder_(identity_, s_pub_), out); !st) return R::fail(st.error());
    } else if (initiator_ && step_ == 2) {
        // -> s, se
        if (auto st = encrypt_and_hash(s_pub_, out); !st) return R::fail(st.error());
        Key shared;
        if (auto st = dh(shared, s_priv_, re_); !st) return R::fail(st.error());
        mix_key(shared);
        sodium_memzero(shared.data(), shared.size());
        if (auto st = encrypt_and_hash(builder_(identity_, s_pub_), out); !st) return R::fail(st.error());
    } else {
        return R::fail("noise: no message to write at this step");
    }
    // The length goes out in two bytes, so a longer message could not be framed.
    if (out.size() > MAX_FRAME) return R::fail("noise: handshake message too long");
    ++step_;
    return out;
}

Status Handshake::read_message(ByteView msg) {
    if (!initiator_ && step_ == 0) {
        if (msg.size() < 32) return Status::fail("noise: first handshake message too short");
        std::memcpy(re_.data(), msg.data(), 32);
        mix_hash(re_);
        Bytes payload;
        // The first payload is unencrypted; its content is dropped, but its bytes must enter h_ to
        // match the sender.
        if (auto st = decrypt_and_hash(msg.subspan(32), payload); !st) return st;
    } else if (initiator_ && step_ == 1) {
        // The minimum is 96 bytes: 32 for the ephemeral key, 48 for the encrypted static key with
        // its tag, and 16 for the tag of an empty payload. It also keeps the subspans below in
        // range.
        if (msg.size() < 32 + 32 + TAG_SIZE + TAG_SIZE) return Status::fail("noise: second handshake message too short");
        std::memcpy(re_.data(), msg.data(), 32);
        mix_hash(re_);
        Key shared;
        if (auto st = dh(shared, e_priv_, re_); !st) return st;
        mix_key(shared);
        Bytes rs;
        if (auto st = decrypt_and_hash(msg.subspan(32, 48), rs); !st) return st;
        // A key is set by now, so the 48 input bytes yield exactly 32 here.
        std::memcpy(rs_.data(), rs.data(), 32);
        if (auto st = dh(shared, e_priv_, rs_); !st) return st;
        mix_key(shared);
        sodium_memzero(shared.data(), shared.size());
        Bytes payload;
        if (auto st = decrypt_and_hash(msg.subspan(80), payload); !st) return st;
        if (auto st = verify_payload(payload); !st) return st;
    } else if (!initiator_ && step_ == 2) {
        if (msg.size() < 48 + TAG_SIZE) return Status::fail("noise: third handshake message too short");
        Bytes rs;
        if (auto st = decrypt_and_hash(msg.subspan(0, 48), rs); !st) return st;
        std::memcpy(rs_.data(), rs.data(), 32);
        Key shared;
        // Pairs our ephemeral key with the peer's static key; the initiator reaches the same
        // secret from its static private key and our ephemeral public key.
        if (auto st = dh(shared, e_priv_, rs_); !st) return st;
        mix_key(shared);
        sodium_memzero(shared.data(), shared.size());
        Bytes payload;
        if (auto st = decrypt_and_hash(msg.subspan(48), payload); !st) return st;
        if (auto st = verify_payload(payload); !st) return st;
    } else {
        return Status::fail("noise: unexpected handshake message");
    }
    ++step_;
    return Status::success();
}

// The first derived key protects initiator to responder and the second the reverse, so the
// responder swaps them to keep the (sending, receiving) order. The private keys are wiped, so no
// handshake message can follow. Neither state has a cipher context yet, so the copies handed out
// share none.
std::pair<CipherState, CipherState> Handshake::split() {
    auto [k1, k2] = hkdf2(ck_, {});
    CipherState c1, c2;
    c1.set_key(k1);
    c2.set_key(k2);
    sodium_memzero(s_priv_.data(), 32);
    sodium_memzero(e_priv_.data(), 32);
    if (initiator_) return {c1, c2};
    return {c2, c1};
}

namespace {
// Room for several whole frames, so one read from the link brings many.
constexpr std::size_t READ_BUFFER = 4 * (2 + MAX_FRAME);
}  // namespace

Task<Result<bool>> SecureStream::next_frame() {
    if (!raw_) raw_ = std::make_unique_for_overwrite<std::uint8_t[]>(READ_BUFFER);
    for (;;) {
        const std::size_t avail = raw_end_ - raw_begin_;
        // A frame is complete once its two length bytes and the body they announce are present.
        // Header bytes 1 and 44 announce 300 bytes, so 302 must be available.
        if (avail >= 2 && avail >= 2 + ((std::size_t{raw_[raw_begin_]} << 8) | raw_[raw_begin_ + 1])) co_return true;
        // Keep the partial frame and make room behind it for at least one whole frame.
        if (raw_begin_ > 0 && READ_BUFFER - raw_end_ < 2 + MAX_FRAME) {
            std::memmove(raw_.get(), raw_.get() + raw_begin_, avail);
            raw_begin_ = 0;
            raw_end_ = avail;
        }
        auto n = co_await inner_->read_some(std::span<std::uint8_t>(raw_.get() + raw_end_, READ_BUFFER - raw_end_));
        if (!n) co_return Result<bool>::fail(n.error());
        if (*n == 0) {
            if (avail != 0) co_return Result<bool>::fail("noise: truncated frame at end of stream");
            co_return false;  // clean end
        }
        raw_end_ += *n;
    }
}

Task<Result<std::size_t>> SecureStream::read_some(std::span<std::uint8_t> out) {
    using R = Result<std::size_t>;
    // Loops so that a frame with an empty plaintext is skipped; returning 0 for it would look like
    // the end of the stream.
    while (plain_pos_ >= plain_end_) {
        auto more = co_await next_frame();
        if (!more) co_return R::fail(more.error());
        if (!*more) co_return std::size_t{0};
        const std::size_t len = (std::size_t{raw_[raw_begin_]} << 8) | raw_[raw_begin_ + 1];
        // The min keeps the subtraction from wrapping for a frame shorter than a tag. Such a frame
        // gives 0 here and is then rejected by decrypt_in_place.
        const std::size_t plain = len - std::min(len, recv_.has_key() ? TAG_SIZE : 0);
        auto frame = std::span<std::uint8_t>(raw_.get() + raw_begin_ + 2, len);
        raw_begin_ += 2 + len;
        if (plain > 0 && out.size() >= plain) {
            // The whole frame fits: decrypted straight into the reader's buffer.
            auto n = recv_.decrypt_to({}, frame, out.data());
            if (!n) co_return R::fail(n.error());
            co_return *n;
        }
        auto n = recv_.decrypt_in_place({}, frame);
        if (!n) co_return R::fail(n.error());
        // raw_begin_ is already past this frame, so stepping back by `len` finds its body, where
        // the plaintext now starts. The tag behind it is left out of the range.
        plain_pos_ = raw_begin_ - len;
        plain_end_ = plain_pos_ + *n;
    }
    std::size_t n = std::min(out.size(), plain_end_ - plain_pos_);
    std::memcpy(out.data(), raw_.get() + plain_pos_, n);
    plain_pos_ += n;
    co_return n;
}

namespace {
// Frames sealed before each write to the link: a large write goes out piece by
// piece, so the peer decrypts the first frames while we seal the next ones.
constexpr std::size_t FRAMES_PER_PIECE = 4;
}  // namespace

// Callers must let one write finish before starting another, since out_ is shared and frames must
// reach the link in nonce order. Empty data sends nothing.
Task<Status> SecureStream::write(ByteView data) {
    const std::size_t tag = send_.has_key() ? TAG_SIZE : 0;
    const std::size_t frames = std::min((data.size() + MAX_PLAINTEXT - 1) / MAX_PLAINTEXT, FRAMES_PER_PIECE);
    // Sized for the largest piece. For 100000 bytes with a key there are two frames, of 65519 and
    // 34481 plaintext bytes, and the room is 100000 + 2 * 18 = 100036. Later pieces are no larger,
    // so the buffer is reused.
    const std::size_t room = std::min(data.size(), frames * MAX_PLAINTEXT) + frames * (2 + tag);
    if (room > out_capacity_) {
        out_ = std::make_unique_for_overwrite<std::uint8_t[]>(room);
        out_capacity_ = room;
    }
    while (!data.empty()) {
        std::size_t at = 0;
        for (std::size_t f = 0; f < FRAMES_PER_PIECE && !data.empty(); ++f) {
            const std::size_t n = std::min(data.size(), MAX_PLAINTEXT);
            const std::size_t len = n + tag;
            out_[at] = static_cast<std::uint8_t>(len >> 8);
            out_[at + 1] = static_cast<std::uint8_t>(len);
            if (auto st = send_.encrypt_into({}, data.first(n), out_.get() + at + 2); !st) co_return st;
            at += 2 + len;
            data = data.subspan(n);
        }
        if (auto st = co_await inner_->write(ByteView(out_.get(), at)); !st) co_return st;
    }
    co_return Status::success();
}

namespace {

// The two-byte cast loses nothing because write_message caps a message at MAX_FRAME.
Task<Status> send_handshake_message(ByteStream& inner, const Bytes& msg) {
    Bytes framed{static_cast<std::uint8_t>(msg.size() >> 8), static_cast<std::uint8_t>(msg.size())};
    append(framed, msg);
    co_return co_await inner.write(framed);
}

Task<Result<Bytes>> receive_handshake_message(ByteStream& inner) {
    std::uint8_t len_bytes[2];
    if (auto st = co_await read_exact(inner, len_bytes); !st) co_return Result<Bytes>::fail("noise: " + st.error());
    // A length of 0 yields an empty message, which read_message rejects as too short.
    Bytes msg((len_bytes[0] << 8) | len_bytes[1]);
    if (auto st = co_await read_exact(inner, msg); !st) co_return Result<Bytes>::fail("noise: " + st.error());
    co_return msg;
}

}  // namespace

// `identity` is held by reference across the suspensions, so it must live until the task
// completes.
Task<Result<Secured>> secure(std::shared_ptr<ByteStream> inner, const Keypair& identity, bool initiator,
                             std::optional<PeerId> expected_remote, Handshake::PayloadBuilder builder) {
    using R = Result<Secured>;
    Handshake hs(initiator, identity, std::move(expected_remote), std::move(builder));
    for (int i = 0; i < 3; ++i) {
        // The initiator sends messages 0 and 2 and the responder message 1. The initiator has thus
        // verified the responder before it sends its own static key.
        bool ours = initiator ? (i != 1) : (i == 1);
        if (ours) {
            auto msg = hs.write_message();
            if (!msg) co_return R::fail(msg.error());
            if (auto st = co_await send_handshake_message(*inner, msg.value()); !st) co_return R::fail(st.error());
        } else {
            auto msg = co_await receive_handshake_message(*inner);
            if (!msg) co_return R::fail(msg.error());
            if (auto st = hs.read_message(*msg); !st) co_return R::fail(st.error());
        }
    }
    auto [tx, rx] = hs.split();
    co_return Secured{std::make_shared<SecureStream>(inner, tx, rx), hs.remote_peer(), hs.remote_identity()};
}

}  // namespace zevo::p2p::noise
