/*
 * Converts bytes to lower-case hex text and back. Both decoders rely on nibble(), whose -1 marks a
 * character that is not a hex digit; the checked one looks for a reason to refuse first and then
 * hands over to the plain one.
 */
#include "base/hex.hpp"

namespace zevo::base {
namespace {
constexpr char kDigits[] = "0123456789abcdef";
int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string hex_encode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, because a negative char would shift to a negative index into kDigits.
    for (unsigned char b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

std::string hex_encode(const Bytes& bytes) {
    return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<Bytes> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For "4f" this is 4 << 4 | 15 = 79, the byte 0x4f.
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

Result<Bytes> hex_decode_checked(std::string_view text) {
    // Bad characters are looked for before the odd length, so "abz" is reported as 'z' at position
    // 2.
    for (size_t i = 0; i < text.size(); ++i) {
        if (nibble(text[i]) >= 0) continue;
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::string shown;
        if (c >= 0x20 && c < 0x7f) {
            shown.assign(1, static_cast<char>(c));
        } else {
            shown = "\\x";
            shown.push_back(kDigits[c >> 4]);
            shown.push_back(kDigits[c & 15]);
        }
        return Result<Bytes>::fail("invalid hex character '" + shown + "' at position " + std::to_string(i));
    }
    if (text.size() % 2 != 0) return Result<Bytes>::fail("odd number of hex digits");
    // Both causes of nullopt are ruled out above, so the dereference is valid.
    return *hex_decode(text);
}

}  // namespace zevo::base
