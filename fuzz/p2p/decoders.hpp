#pragma once
// One entry per wire decoder of the p2p stack; shared by the libFuzzer
// targets and the mutated-corpus test. Each must return without crashing on
// any input.
#include "p2p/codec.hpp"
#include "p2p/multiaddr.hpp"

namespace zevo::p2p::fuzz {

inline void multistream_message(ByteView in) { (void)multistream::decode_message(in); }

inline void noise_payload(ByteView in) { (void)noise::decode_handshake_payload(in); }

inline void yamux_frame(ByteView in) {
    if (in.size() >= yamux::HEADER_SIZE) (void)yamux::decode_header(in.first(yamux::HEADER_SIZE));
}

inline void multiaddr(ByteView in) {
    auto m = Multiaddr::from_bytes(in);
    if (m) {
        auto again = Multiaddr::parse(m->to_string());
        (void)again;
        (void)m->tcp_target();
        (void)m->peer_id();
    }
    (void)Multiaddr::parse(to_string(in));
}

}  // namespace zevo::p2p::fuzz
