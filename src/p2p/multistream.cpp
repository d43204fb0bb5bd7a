/*
 * Agrees on one protocol id with the peer by exchanging length-prefixed text messages. The dialer
 * uses either select, which waits for the answer to each proposal, or propose followed by confirm,
 * which sends early data without waiting. The listener runs accept, which echoes the proposal it
 * takes and refuses the others. Both sides send PROTOCOL_ID before reading the peer's header, so
 * neither waits for the other to speak first.
 */
#include "p2p/multistream.hpp"

namespace zevo::p2p::multistream {

namespace {

// Bounds how long a peer can keep accept looping; an "ls" request uses up one of the 64 turns too.
constexpr int MAX_PROPOSALS = 64;

Task<Result<std::string>> read_message(ByteStream& s) {
    auto body = co_await read_length_prefixed(s, MAX_MESSAGE);
    if (!body) co_return Result<std::string>::fail("multistream: " + body.error());
    co_return decode_body(*body);
}

}  // namespace

Task<Result<std::string>> select(ByteStream& s, const std::vector<std::string>& protocols) {
    using R = Result<std::string>;
    if (protocols.empty()) co_return R::fail("multistream: no protocol to propose");
    Bytes out = encode_message(PROTOCOL_ID);
    // The first proposal travels with the header, so an accepted first choice costs one round
    // trip.
    append(out, encode_message(protocols.front()));
    if (auto st = co_await s.write(out); !st) co_return R::fail(st.error());
    auto header = co_await read_message(s);
    if (!header) co_return header;
    if (*header != PROTOCOL_ID) co_return R::fail("multistream: unexpected header '" + *header + "'");
    for (std::size_t i = 0; i < protocols.size(); ++i) {
        // Proposal 0 is already out. With two protocols, a refusal of the first leads to i = 1,
        // which writes the second and reads its answer.
        if (i > 0) {
            if (auto st = co_await s.write(encode_message(protocols[i])); !st) co_return R::fail(st.error());
        }
        auto reply = co_await read_message(s);
        if (!reply) co_return reply;
        if (*reply == protocols[i]) co_return protocols[i];
        if (*reply != NOT_AVAILABLE) co_return R::fail("multistream: unexpected answer '" + *reply + "'");
    }
    co_return R::fail("multistream: protocol not supported by the peer");
}

Task<Status> propose(ByteStream& s, std::string_view protocol, ByteView first) {
    Bytes out = encode_message(PROTOCOL_ID);
    append(out, encode_message(protocol));
    append(out, first);
    co_return co_await s.write(out);
}

// Writes nothing, since propose has already sent both the header and the proposal; the answers
// come back in that same order.
Task<Status> confirm(ByteStream& s, std::string_view protocol) {
    auto header = co_await read_message(s);
    if (!header) co_return Status::fail(header.error());
    if (*header != PROTOCOL_ID) co_return Status::fail("multistream: unexpected header '" + *header + "'");
    auto reply = co_await read_message(s);
    if (!reply) co_return Status::fail(reply.error());
    if (*reply == protocol) co_return Status::success();
    if (*reply == NOT_AVAILABLE) co_return Status::fail("multistream: protocol not supported by the peer");
    co_return Status::fail("multistream: unexpected answer '" + *reply + "'");
}

Task<Result<std::string>> accept(ByteStream& s, const std::function<bool(const std::string&)>& supported) {
    using R = Result<std::string>;
    if (auto st = co_await s.write(encode_message(PROTOCOL_ID)); !st) co_return R::fail(st.error());
    auto header = co_await read_message(s);
    if (!header) co_return header;
    if (*header != PROTOCOL_ID) co_return R::fail("multistream: unexpected header '" + *header + "'");
    for (int i = 0; i < MAX_PROPOSALS; ++i) {
        auto proposal = co_await read_message(s);
        if (!proposal) co_return proposal;
        // "ls" gets the refusal even if `supported` would take it, and the dialer may go on
        // proposing.
        if (*proposal != "ls" && supported(*proposal)) {
            if (auto st = co_await s.write(encode_message(*proposal)); !st) co_return R::fail(st.error());
            co_return *proposal;
        }
        if (auto st = co_await s.write(encode_message(NOT_AVAILABLE)); !st) co_return R::fail(st.error());
    }
    co_return R::fail("multistream: too many proposals");
}

}  // namespace zevo::p2p::multistream
