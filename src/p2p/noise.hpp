#pragma once
// Noise_XX_25519_ChaChaPoly_SHA256 secure channel ("/noise"): the handshake
// state machine, the signed static-key payload and the framed transport.
#include "p2p/codec.hpp"
#include "p2p/identity.hpp"
#include "p2p/stream.hpp"

#include <array>
#include <functional>
#include <memory>
#include <optional>

namespace zevo::p2p::noise {

inline constexpr std::string_view PROTOCOL_ID = "/noise";
inline constexpr std::size_t MAX_FRAME = 65535;
inline constexpr std::size_t TAG_SIZE = 16;
inline constexpr std::size_t MAX_PLAINTEXT = MAX_FRAME - TAG_SIZE;

class CipherState {
public:
    void set_key(const std::array<std::uint8_t, 32>& k) {
        key_ = k;
        has_key_ = true;
        nonce_ = 0;
        seal_ctx_.reset();
        open_ctx_.reset();
    }
    bool has_key() const { return has_key_; }
    // Appends the ciphertext of `plain` to `out`.
    Status encrypt(ByteView ad, ByteView plain, Bytes& out);
    Status decrypt(ByteView ad, ByteView cipher, Bytes& out);
    // Writes the ciphertext of `plain` (its size plus TAG_SIZE once keyed) at `out`.
    Status encrypt_into(ByteView ad, ByteView plain, std::uint8_t* out);
    // Decrypts `frame` where it lies; the plaintext's size (the start of `frame` holds it).
    Result<std::size_t> decrypt_in_place(ByteView ad, std::span<std::uint8_t> frame);
    // Decrypts `frame` to `out` (room for its plaintext, the frame less TAG_SIZE once keyed).
    Result<std::size_t> decrypt_to(ByteView ad, ByteView frame, std::uint8_t* out);

private:
    // Seals or opens `len` bytes at `in` into `out` (they may be the same
    // place) under the current nonce; `tag` is written (seal) or checked (open).
    Status seal(ByteView ad, const std::uint8_t* in, std::size_t len, std::uint8_t* out);
    Status open(ByteView ad, const std::uint8_t* in, std::size_t len, const std::uint8_t* tag, std::uint8_t* out);

    std::array<std::uint8_t, 32> key_{};
    bool has_key_ = false;
    std::uint64_t nonce_ = 0;
    // The cipher contexts of each direction, keyed on first use (OpenSSL's
    // ChaCha20-Poly1305 has the widest vector code paths on x86-64).
    std::shared_ptr<void> seal_ctx_, open_ctx_;
};


class Handshake {
public:
    // Builds the payload sent with our static key; replaceable in tests.
    using PayloadBuilder = std::function<Bytes(const Keypair&, ByteView static_public)>;

    Handshake(bool initiator, const Keypair& identity, std::optional<PeerId> expected_remote,
              PayloadBuilder builder = make_handshake_payload);
    // Next message to send (initiator: 1st and 3rd; responder: 2nd).
    Result<Bytes> write_message();
    // Processes the peer's message (initiator: 2nd; responder: 1st and 3rd).
    Status read_message(ByteView message);
    bool complete() const { return step_ == 3; }
    const PeerId& remote_peer() const { return remote_peer_; }
    const PublicKey& remote_identity() const { return remote_identity_; }
    // After completion: (sending, receiving) cipher states.
    std::pair<CipherState, CipherState> split();

private:
    void mix_hash(ByteView data);
    void mix_key(ByteView ikm);
    Status encrypt_and_hash(ByteView plain, Bytes& out);
    Status decrypt_and_hash(ByteView cipher, Bytes& out);
    Status verify_payload(ByteView payload);

    bool initiator_;
    const Keypair& identity_;
    std::optional<PeerId> expected_;
    PayloadBuilder builder_;
    int step_ = 0;  // messages processed so far
    std::array<std::uint8_t, 32> h_{}, ck_{};
    CipherState cs_;
    std::array<std::uint8_t, 32> s_pub_{}, s_priv_{}, e_pub_{}, e_priv_{}, rs_{}, re_{};
    PeerId remote_peer_;
    PublicKey remote_identity_;
};

// The secured channel: every frame is a 2-byte big-endian length and an
// authenticated ciphertext of at most 65535 bytes.
class SecureStream : public ByteStream {
public:
    SecureStream(std::shared_ptr<ByteStream> inner, CipherState send, CipherState recv)
        : inner_(std::move(inner)), send_(send), recv_(recv) {}
    Task<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override;
    Task<Status> write(ByteView data) override;
    Task<Status> close_write() override { return inner_->close_write(); }
    void reset() override { inner_->reset(); }

private:
    // Makes the next whole frame lie in raw_ (false: the link ended cleanly first).
    Task<Result<bool>> next_frame();
    std::shared_ptr<ByteStream> inner_;
    CipherState send_, recv_;
    // Frames read from the link: [raw_begin_, raw_end_) not yet decrypted;
    // [plain_pos_, plain_end_) the decrypted plaintext of the last frame,
    // decrypted in place, not yet handed out. A frame whose plaintext fits
    // the reader's buffer is decrypted straight into it instead. Neither
    // buffer is ever zeroed or moved for the bulk of a transfer.
    std::unique_ptr<std::uint8_t[]> raw_;
    std::size_t raw_begin_ = 0, raw_end_ = 0;
    std::size_t plain_pos_ = 0, plain_end_ = 0;
    std::unique_ptr<std::uint8_t[]> out_;
    std::size_t out_capacity_ = 0;
};

struct Secured {
    std::shared_ptr<SecureStream> stream;
    PeerId remote_peer;
    PublicKey remote_identity;
};

// Runs the handshake over `inner` (already negotiated to "/noise").
Task<Result<Secured>> secure(std::shared_ptr<ByteStream> inner, const Keypair& identity, bool initiator,
                             std::optional<PeerId> expected_remote,
                             Handshake::PayloadBuilder builder = make_handshake_payload);

}  // namespace zevo::p2p::noise
