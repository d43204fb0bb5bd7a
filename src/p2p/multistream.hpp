#pragma once
// multistream-select 1.0: both sides agree on one protocol id for a raw
// connection or a stream. Each message is a varint length, the text and '\n'.
#include "p2p/stream.hpp"

#include <functional>
#include <string>
#include <vector>

namespace zevo::p2p::multistream {

inline constexpr std::string_view PROTOCOL_ID = "/multistream/1.0.0";
inline constexpr std::string_view NOT_AVAILABLE = "na";
// Longest message accepted, newline included.
inline constexpr std::size_t MAX_MESSAGE = 1024;

Bytes encode_message(std::string_view text);
// Decodes exactly one whole message (prefix, text, newline) from `in`.
Result<std::string> decode_message(ByteView in);

// Dialer side: proposes each protocol in turn; answers the one accepted.
Task<Result<std::string>> select(ByteStream& s, const std::vector<std::string>& protocols);
// Listener side: answers the first proposal that `supported` accepts.
Task<Result<std::string>> accept(ByteStream& s, const std::function<bool(const std::string&)>& supported);

}  // namespace zevo::p2p::multistream
