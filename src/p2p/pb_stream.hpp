#pragma once
// Length-prefixed protobuf messages over a byte stream (the framing the
// relay, hole-punching and NAT-detection protocols share).
#include "p2p/stream.hpp"

#include <string>

namespace zevo::p2p {

template <class Message>
Task<Status> write_pb(ByteStream& s, const Message& m) {
    std::string body = m.SerializeAsString();
    co_return co_await write_length_prefixed(s, as_bytes(body));
}

// Reads one message of at most `max_len` bytes; `what` names it in errors.
template <class Message>
Task<Result<Message>> read_pb(ByteStream& s, std::size_t max_len, std::string what) {
    auto body = co_await read_length_prefixed(s, max_len);
    if (!body) co_return Result<Message>::fail(what + ": " + body.error());
    Message m;
    if (!m.ParseFromArray(body->data(), static_cast<int>(body->size())))
        co_return Result<Message>::fail(what + ": not a valid message");
    co_return m;
}

}  // namespace zevo::p2p
