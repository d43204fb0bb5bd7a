#pragma once
// The pure wire codecs of the stack (no I/O): multistream-select messages,
// the Noise handshake payload and Yamux frame headers. Kept apart from the
// coroutine code so the fuzz targets can build them on their own.
#include "p2p/identity.hpp"

#include <string>
#include <vector>

namespace zevo::p2p {

namespace multistream {
inline constexpr std::string_view PROTOCOL_ID = "/multistream/1.0.0";
inline constexpr std::string_view NOT_AVAILABLE = "na";
// Longest message accepted, newline included.
inline constexpr std::size_t MAX_MESSAGE = 1024;

Bytes encode_message(std::string_view text);
// Decodes exactly one whole message (prefix, text, newline) from `in`.
Result<std::string> decode_message(ByteView in);
// Checks a message body (text and newline) and returns the text.
Result<std::string> decode_body(ByteView body);
}  // namespace multistream

namespace noise {
inline constexpr std::string_view SIGNATURE_PREFIX = "noise-libp2p-static-key:";

struct HandshakePayload {
    PublicKey identity_key;
    Bytes identity_sig;
    std::vector<std::string> stream_muxers;
};
// Decodes a NoiseHandshakePayload (no signature check).
Result<HandshakePayload> decode_handshake_payload(ByteView bytes);
// The payload proving that `identity` owns the static key `static_public`.
Bytes make_handshake_payload(const Keypair& identity, ByteView static_public);
}  // namespace noise

namespace yamux {
enum class FrameType : std::uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };
namespace flags {
inline constexpr std::uint16_t SYN = 1, ACK = 2, FIN = 4, RST = 8;
}
struct Header {
    FrameType type = FrameType::Data;
    std::uint16_t flags = 0;
    std::uint32_t stream_id = 0;
    std::uint32_t length = 0;
};
inline constexpr std::size_t HEADER_SIZE = 12;
void encode_header(const Header& h, Bytes& out);
Result<Header> decode_header(ByteView in);  // exactly HEADER_SIZE bytes
}  // namespace yamux

}  // namespace zevo::p2p
