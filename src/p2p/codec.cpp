/*
 * Converts between values and wire bytes for three protocol layers, holding no state between
 * calls. The encoders take their arguments as given, while the decoders check what they read and
 * return the first problem as a failed Result. A whole multistream message goes through
 * decode_message, which strips the length prefix and leaves the newline check to decode_body.
 */
#include "p2p/codec.hpp"

#include "p2p/proto/noise.pb.h"

namespace zevo::p2p {

namespace multistream {

Result<std::string> decode_body(ByteView body) {
    // The empty test comes first because back() on an empty view is undefined. A lone newline is
    // valid and gives an empty text.
    if (body.empty() || body.back() != '\n') return Result<std::string>::fail("multistream: message without newline");
    return to_string(body.first(body.size() - 1));
}

Bytes encode_message(std::string_view text) {
    // The prefix counts the newline too: "na" is sent as 03 6e 61 0a.
    Bytes out = varint_encode(text.size() + 1);
    append(out, as_bytes(text));
    out.push_back('\n');
    return out;
}

Result<std::string> decode_message(ByteView in) {
    VarintRead len;
    auto st = varint_decode(in, len);
    if (st != VarintStatus::Ok) return Result<std::string>::fail("multistream: bad length prefix");
    if (len.value > MAX_MESSAGE) return Result<std::string>::fail("multistream: message over the limit");
    // The length must cover exactly the bytes after the prefix, so trailing data fails as well as
    // a short message. The subtraction cannot wrap, since the prefix was read from these same
    // bytes.
    if (in.size() - len.length != len.value) return Result<std::string>::fail("multistream: length does not match");
    return decode_body(in.subspan(len.length));
}

}  // namespace multistream

namespace noise {

Result<HandshakePayload> decode_handshake_payload(ByteView bytes) {
    using R = Result<HandshakePayload>;
    pb::NoiseHandshakePayload msg;
    if (!msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
        return R::fail("noise: handshake payload is not a protobuf message");
    auto key = PublicKey::decode(as_bytes(msg.identity_key()));
    // A payload whose identity key does not decode is refused whole. The signature is only copied
    // out, so the caller still has to verify it.
    if (!key) return R::fail("noise: handshake payload: " + key.error());
    HandshakePayload out;
    out.identity_key = key.value();
    out.identity_sig.assign(msg.identity_sig().begin(), msg.identity_sig().end());
    if (msg.has_extensions())
        for (const auto& m : msg.extensions().stream_muxers()) out.stream_muxers.push_back(m);
    return out;
}

Bytes make_handshake_payload(const Keypair& identity, ByteView static_public) {
    // The signature covers the prefix followed by the static key, so a verifier must rebuild the
    // same bytes in that order.
    Bytes to_sign(SIGNATURE_PREFIX.begin(), SIGNATURE_PREFIX.end());
    append(to_sign, static_public);
    pb::NoiseHandshakePayload msg;
    Bytes key = identity.public_key().encode();
    Bytes sig = identity.sign(to_sign);
    msg.set_identity_key(key.data(), key.size());
    msg.set_identity_sig(sig.data(), sig.size());
    std::string s = msg.SerializeAsString();
    return Bytes(s.begin(), s.end());
}

}  // namespace noise

namespace yamux {

void encode_header(const Header& h, Bytes& out) {
    // Byte 0 is the version; the multi-byte fields follow in big-endian order, so stream id 258
    // becomes 00 00 01 02.
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(h.type));
    out.push_back(static_cast<std::uint8_t>(h.flags >> 8));
    out.push_back(static_cast<std::uint8_t>(h.flags));
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(h.stream_id >> s));
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(h.length >> s));
}

Result<Header> decode_header(ByteView in) {
    using R = Result<Header>;
    if (in.size() != HEADER_SIZE) return R::fail("yamux: header must be 12 bytes");
    if (in[0] != 0) return R::fail("yamux: unsupported version " + std::to_string(in[0]));
    // Keeps the cast below within the four declared frame types.
    if (in[1] > 3) return R::fail("yamux: unknown frame type " + std::to_string(in[1]));
    Header h;
    h.type = static_cast<FrameType>(in[1]);
    h.flags = static_cast<std::uint16_t>((in[2] << 8) | in[3]);
    h.stream_id = (std::uint32_t(in[4]) << 24) | (std::uint32_t(in[5]) << 16) | (std::uint32_t(in[6]) << 8) | in[7];
    h.length = (std::uint32_t(in[8]) << 24) | (std::uint32_t(in[9]) << 16) | (std::uint32_t(in[10]) << 8) | in[11];
    // Ping and GoAway concern the whole session, so they must carry stream id 0.
    if ((h.type == FrameType::Ping || h.type == FrameType::GoAway) && h.stream_id != 0)
        return R::fail("yamux: session frame on a stream id");
    return h;
}

}  // namespace yamux

}  // namespace zevo::p2p
