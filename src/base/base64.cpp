/*
 * Converts bytes to Base64 text and back through one encoder and one decoder, which take the
 * alphabet and the padding rule as arguments. The four public functions only pick the variant, so
 * a change to either helper affects both.
 */
#include "base/base64.hpp"

#include <array>

namespace zevo::base {
namespace {
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        // The casts keep bytes from 0x80 up from sign-extending over their neighbours. "Man"
        // becomes 0x4D616E, split into 19, 22, 5, 46: "TWFu".
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    size_t rest = in.size() - i;
    // One byte needs two characters: "M" gives "TQ==", or "TQ" unpadded.
    if (rest == 1) {
        unsigned v = (unsigned char)in[i] << 16;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        if (pad) out += '=';
    }
    return out;
}

std::optional<std::string> decode(std::string_view in, const char* alphabet, bool pad) {
    std::array<int, 256> table;
    table.fill(-1);
    for (int i = 0; i < 64; ++i) table[(unsigned char)alphabet[i]] = i;
    size_t len = in.size();
    if (pad) {
        if (len % 4 != 0) return std::nullopt;
        // At most two '=' are removed; a third, as in "A===", fails the table lookup.
        if (len && in[len - 1] == '=') --len;
        if (len && in[len - 1] == '=') --len;
    } else if (len % 4 == 1) {
        // A single leftover character holds 6 bits, too few for a byte.
        return std::nullopt;
    }
    std::string out;
    out.reserve(len * 3 / 4);
    unsigned buf = 0;
    int bits = 0;
    for (size_t i = 0; i < len; ++i) {
        int v = table[(unsigned char)in[i]];
        if (v < 0) return std::nullopt;
        // Old bits fall off the top harmlessly; only the lowest `bits` are still unread, at most
        // 12.
        buf = buf << 6 | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>(buf >> bits & 0xff));
        }
    }
    // Leftover bits must be zero (canonical form).
    if (bits > 0 && (buf & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}
}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStd, true); }
std::optional<std::string> base64_decode(std::string_view text) { return decode(text, kStd, true); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrl, false); }
std::optional<std::string> base64url_decode(std::string_view text) { return decode(text, kUrl, false); }

}  // namespace zevo::base
