#pragma once
// multistream-select 1.0: both sides agree on one protocol id for a raw
// connection or a stream. Each message is a varint length, the text and '\n'.
#include "p2p/codec.hpp"
#include "p2p/stream.hpp"

#include <functional>
#include <string>
#include <vector>

namespace zevo::p2p::multistream {

// Dialer side: proposes each protocol in turn; answers the one accepted.
Task<Result<std::string>> select(ByteStream& s, const std::vector<std::string>& protocols);
// Dialer side, one protocol without waiting for the answer: the header, the
// proposal and `first` (the protocol's own first bytes) go out in one write.
// Before reading the protocol's data the dialer reads the answer with confirm().
Task<Status> propose(ByteStream& s, std::string_view protocol, ByteView first);
Task<Status> confirm(ByteStream& s, std::string_view protocol);
// Listener side: answers the first proposal that `supported` accepts.
Task<Result<std::string>> accept(ByteStream& s, const std::function<bool(const std::string&)>& supported);

}  // namespace zevo::p2p::multistream
