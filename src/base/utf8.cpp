/*
 * Decodes UTF-8 strictly, one sequence at a time. sequence_at returns the length of a good
 * sequence, or 0 along with the number of bytes to skip. The public functions differ in how they
 * treat that 0: the length query passes it on, the validity check stops, and the lossy copy writes
 * a replacement and carries on.
 */
#include "base/utf8.hpp"

namespace zevo::base {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at i, or 0 with `bad` set to the length
// of its maximal ill-formed subpart (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    std::size_t need = 0;
    // These bounds apply to the second byte alone; later ones take 80 to BF. Raising lo for E0 and
    // F0 shuts out overlong forms, lowering hi for ED shuts out surrogates, and for F4 it stops at
    // U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) need = 2, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    else {
        bad = 1;
        return 0;
    }
    std::size_t j = i + 1;
    for (std::size_t k = 0; k < need; ++k, ++j) {
        const unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
        if (j >= s.size() || static_cast<unsigned char>(s[j]) < l || static_cast<unsigned char>(s[j]) > h) {
            // The offending byte is not counted, so it is decoded afresh: E2 82 41 gives 2 here,
            // then 41 as a letter.
            bad = j - i;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at) {
    std::size_t bad = 0;
    // The first byte is read without a bounds check, so at must be below bytes.size().
    return sequence_at(bytes, at, bad);
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0, bad = 0;
    while (i < bytes.size()) {
        std::size_t len = sequence_at(bytes, i, bad);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0, bad = 0;
    while (i < bytes.size()) {
        std::size_t len = sequence_at(bytes, i, bad);
        if (len > 0) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out.append(kReplacement);
            i += bad;
        }
    }
    return out;
}

}  // namespace zevo::base
