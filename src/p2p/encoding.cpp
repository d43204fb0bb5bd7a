/*
 * Implements the varint, base58 and multihash conversions as free functions without shared state.
 * Multihashes are built on the varints: a code, a digest length and then the digest. Malformed
 * input is reported through the return value, as a status, an empty optional or a failed Result.
 * The base58 pair treats the bytes as one large number and carries leading zeros separately.
 */
#include "p2p/encoding.hpp"

#include <sodium.h>

#include <algorithm>

namespace zevo::p2p {

void varint_append(Bytes& out, std::uint64_t value) {
    // Writes seven bits at a time, lowest first, with the top bit set on all but the last byte:
    // 300 becomes ac 02. Values below 2^63 fit the nine bytes that varint_decode accepts.
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

Bytes varint_encode(std::uint64_t value) {
    Bytes out;
    varint_append(out, value);
    return out;
}

VarintStatus varint_decode(ByteView in, VarintRead& out) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Nine groups of seven bits give 63 bits, so the shift below never exceeds 56.
        if (i >= 9) return VarintStatus::Invalid;
        std::uint8_t b = in[i];
        value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
        if ((b & 0x80) == 0) {
            // A final zero byte adds nothing: 80 00 is refused, while a single 00 is the valid
            // form of zero.
            if (b == 0 && i > 0) return VarintStatus::Invalid;  // not minimal
            out.value = value;
            out.length = i + 1;
            return VarintStatus::Ok;
        }
    }
    // Empty input also asks for more. `out` is written only on Ok.
    return in.size() >= 9 ? VarintStatus::Invalid : VarintStatus::NeedMore;
}

namespace {
constexpr char ALPHABET[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
}

std::string base58_encode(ByteView bytes) {
    // Leading zero bytes do not change the number's value, so they are counted here and written as
    // one '1' each.
    std::size_t zeros = 0;
    while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
    std::vector<std::uint8_t> digits;  // base-58 digits, least significant first
    digits.reserve(bytes.size() * 138 / 100 + 1);
    for (std::size_t i = zeros; i < bytes.size(); ++i) {
        unsigned carry = bytes[i];
        // Multiplies the number so far by 256 and adds the new byte. Bytes 01 00 make 256 = 4 * 58
        // + 24, which gives "5R".
        for (auto& d : digits) {
            carry += static_cast<unsigned>(d) << 8;
            d = static_cast<std::uint8_t>(carry % 58);
            carry /= 58;
        }
        while (carry) {
            digits.push_back(static_cast<std::uint8_t>(carry % 58));
            carry /= 58;
        }
    }
    std::string out(zeros, '1');
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(ALPHABET[*it]);
    return out;
}

std::optional<Bytes> base58_decode(std::string_view text) {
    std::size_t ones = 0;
    while (ones < text.size() && text[ones] == '1') ++ones;
    std::vector<std::uint8_t> bytes;  // least significant first
    for (std::size_t i = ones; i < text.size(); ++i) {
        // The search stops at 58 characters, so the array's terminating NUL never matches a NUL in
        // the text.
        const char* p = std::find(ALPHABET, ALPHABET + 58, text[i]);
        if (p == ALPHABET + 58) return std::nullopt;
        unsigned carry = static_cast<unsigned>(p - ALPHABET);
        for (auto& b : bytes) {
            carry += static_cast<unsigned>(b) * 58;
            b = static_cast<std::uint8_t>(carry & 0xff);
            carry >>= 8;
        }
        while (carry) {
            bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
            carry >>= 8;
        }
    }
    // Each leading '1' turns back into a zero byte, ahead of the number in most significant first
    // order.
    Bytes out(ones, 0);
    out.insert(out.end(), bytes.rbegin(), bytes.rend());
    return out;
}

Bytes multihash_encode(std::uint64_t code, ByteView digest) {
    Bytes out;
    varint_append(out, code);
    varint_append(out, digest.size());
    append(out, digest);
    return out;
}

Result<Multihash> multihash_decode(ByteView bytes) {
    VarintRead code, len;
    if (varint_decode(bytes, code) != VarintStatus::Ok) return Result<Multihash>::fail("multihash: bad code");
    auto rest = bytes.subspan(code.length);
    if (varint_decode(rest, len) != VarintStatus::Ok) return Result<Multihash>::fail("multihash: bad length");
    rest = rest.subspan(len.length);
    // The digest must fill the rest of the input exactly, so trailing bytes fail. The code is
    // returned without checking that it is a known one.
    if (len.value != rest.size()) return Result<Multihash>::fail("multihash: length does not match digest");
    return Multihash{code.value, Bytes(rest.begin(), rest.end())};
}

Bytes sha256(ByteView data) {
    Bytes out(crypto_hash_sha256_BYTES);
    crypto_hash_sha256(out.data(), data.data(), data.size());
    return out;
}

}  // namespace zevo::p2p
