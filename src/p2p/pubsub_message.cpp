/*
 * Builds, checks and serialises signed publish messages. make_signed and validate_strict both
 * compute the signed input through signed_bytes, so the two sides agree on what the signature
 * covers. decode checks size and shape alone, so a received message must still pass
 * validate_strict before its sender can be relied on.
 */
#include "p2p/pubsub_message.hpp"

#include "p2p/proto/rpc.pb.h"

namespace zevo::p2p::pubsub {

namespace {

// Without the signature, the key is left out as well, so the signed form covers from, data, seqno
// and topic.
pb::Message to_pb(const Message& m, bool with_signature) {
    pb::Message msg;
    msg.set_from(m.from.bytes().data(), m.from.bytes().size());
    msg.set_data(m.data.data(), m.data.size());
    msg.set_seqno(m.seqno.data(), m.seqno.size());
    msg.set_topic(m.topic);
    if (with_signature) {
        if (!m.signature.empty()) msg.set_signature(m.signature.data(), m.signature.size());
        if (!m.key.empty()) msg.set_key(m.key.data(), m.key.size());
    }
    return msg;
}

Bytes signed_bytes(const Message& m) {
    Bytes out(SIGN_PREFIX.begin(), SIGN_PREFIX.end());
    std::string body = to_pb(m, false).SerializeAsString();
    append(out, as_bytes(body));
    return out;
}

}  // namespace

Message make_signed(const Keypair& key, std::string topic, Bytes data, std::uint64_t seqno) {
    Message m;
    m.from = key.peer_id();
    m.data = std::move(data);
    // Writes the number as eight big-endian bytes, the length validate_strict demands: 258 becomes
    // six zeros, then 1 and 2.
    for (int s = 56; s >= 0; s -= 8) m.seqno.push_back(static_cast<std::uint8_t>(seqno >> s));
    m.topic = std::move(topic);
    // Signing comes last because it covers the fields set above. `key` stays empty, so receivers
    // must recover it from the peer id.
    m.signature = key.sign(signed_bytes(m));
    return m;
}

Status validate_strict(const Message& m) {
    if (m.from.empty()) return Status::fail("pubsub: message without from");
    if (m.seqno.size() != 8) return Status::fail("pubsub: message without an 8-byte seqno");
    if (m.signature.empty()) return Status::fail("pubsub: unsigned message");
    PublicKey pk;
    if (!m.key.empty()) {
        auto k = PublicKey::decode(m.key);
        if (!k) return Status::fail("pubsub: " + k.error());
        // Without this match, anyone could sign with their own key under another peer's id.
        if (k->peer_id() != m.from) return Status::fail("pubsub: key does not match from");
        pk = k.value();
    } else {
        auto inl = m.from.ed25519_key();
        if (!inl) return Status::fail("pubsub: no key for from");
        pk.key = *inl;
    }
    if (!pk.verify(signed_bytes(m), m.signature)) return Status::fail("pubsub: bad signature");
    return Status::success();
}

// The data is not part of the id, so a publisher that repeats a seqno produces the same id for
// different content.
Bytes message_id(const Message& m) {
    Bytes id = m.from.bytes();
    append(id, m.seqno);
    return id;
}

Bytes encode(const Message& m) {
    std::string s = to_pb(m, true).SerializeAsString();
    return Bytes(s.begin(), s.end());
}

Result<Message> decode(ByteView bytes) {
    using R = Result<Message>;
    if (bytes.size() > MAX_TRANSMIT_SIZE) return R::fail("pubsub: message over the size cap");
    pb::Message msg;
    if (!msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return R::fail("pubsub: not a Message");
    Message m;
    // A missing sender is let through as an empty id, which validate_strict then refuses;
    // malformed id bytes fail here.
    if (msg.has_from()) {
        auto id = PeerId::from_bytes(as_bytes(msg.from()));
        if (!id) return R::fail("pubsub: " + id.error());
        m.from = id.value();
    }
    m.data.assign(msg.data().begin(), msg.data().end());
    m.seqno.assign(msg.seqno().begin(), msg.seqno().end());
    m.topic = msg.topic();
    m.signature.assign(msg.signature().begin(), msg.signature().end());
    m.key.assign(msg.key().begin(), msg.key().end());
    return m;
}

}  // namespace zevo::p2p::pubsub
