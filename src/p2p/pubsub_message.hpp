#pragma once
// Pubsub messages as gossipsub carries them: signing by the publisher's key,
// strict validation (from, seqno, signature and a key that matches `from`),
// the message id (from bytes followed by seqno) and the RPC size cap.
#include "p2p/identity.hpp"

#include <string>

namespace zevo::p2p::pubsub {

inline constexpr std::string_view SIGN_PREFIX = "libp2p-pubsub:";
inline constexpr std::size_t MAX_TRANSMIT_SIZE = 262'144;

struct Message {
    PeerId from;
    Bytes data;
    Bytes seqno;  // 8 bytes, big-endian counter
    std::string topic;
    Bytes signature;
    Bytes key;  // empty when the key is inlined in `from`
};

// A signed message from `key` on `topic` with the given sequence number.
Message make_signed(const Keypair& key, std::string topic, Bytes data, std::uint64_t seqno);
// Strict validation; the error names what is wrong.
Status validate_strict(const Message& m);
// The frozen message id: the bytes of `from` followed by `seqno`.
Bytes message_id(const Message& m);

// Protobuf Message form (all fields) and back.
Bytes encode(const Message& m);
Result<Message> decode(ByteView bytes);

}  // namespace zevo::p2p::pubsub
