/*
 * Lower-cases, trims and cuts UTF-8 text by code point with ICU, returning new strings.
 * lower_unicode handles ASCII and simple mappings itself and hands the whole text to lower_icu
 * when a character depends on its neighbours or a byte sequence is ill-formed. Trimming works on
 * the bytes as given, while cutting and the ICU path first pass the text through utf8_lossy.
 * Nothing is kept between calls.
 */
#include "models/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

namespace zevo::models {

namespace {

// The general path: ICU's full lower-casing of the whole text (context rules included).
std::string lower_icu(std::string_view text) {
    std::string valid = utf8_lossy(text);
    UErrorCode status = U_ZERO_ERROR;
    // UTF-16 never needs more units than UTF-8 has bytes: one to three bytes make one unit, four
    // bytes make two. The extra unit leaves room for the terminator.
    std::vector<UChar> wide(valid.size() + 1);
    int32_t wlen = 0;
    u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wlen, valid.data(), static_cast<int32_t>(valid.size()), &status);
    if (U_FAILURE(status)) return valid;
    std::vector<UChar> lower(static_cast<std::size_t>(wlen) * 3 + 1);
    status = U_ZERO_ERROR;
    int32_t llen = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(), wlen, "", &status);
    if (U_FAILURE(status)) return valid;
    // One UTF-16 unit takes at most three UTF-8 bytes; a surrogate pair takes four for its two
    // units.
    std::string out(static_cast<std::size_t>(llen) * 3 + 1, '\0');
    int32_t olen = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &olen, lower.data(), llen, &status);
    if (U_FAILURE(status)) return valid;
    out.resize(static_cast<std::size_t>(olen));
    return out;
}

}  // namespace

std::string lower_unicode(std::string_view text) {
    // Code point by code point: outside the root locale, the full lower-case
    // mapping differs from the simple one only for U+0130 (one fixed
    // expansion) and the capital sigma (whose form depends on its
    // neighbours); texts with a capital sigma or ill-formed bytes take ICU's
    // whole-text path.
    std::string out;
    out.reserve(text.size() + 8);
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto len = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < len) {
        if (s[i] < 0x80) {
            const char c = static_cast<char>(s[i++]);
            out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            continue;
        }
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, len, c);
        // What is in out so far is dropped and the conversion starts again from the original text,
        // because a capital sigma at the end of a word lower-cases differently from one inside it.
        if (c < 0 || c == 0x03A3) return lower_icu(text);
        if (c == 0x0130) {
            out += "i\xCC\x87";
            continue;
        }
        const UChar32 lower = u_tolower(c);
        if (lower == c) {
            out.append(text.data() + start, static_cast<std::size_t>(i - start));
        } else {
            uint8_t buf[4];
            int32_t n = 0;
            U8_APPEND_UNSAFE(buf, n, lower);
            out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
        }
    }
    return out;
}

std::string trim_unicode(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t len = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < len) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, len, c);
        // An ill-formed byte ends the trimming just as a visible character does, so it stays in
        // the result.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    int32_t end = len;
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(s, 0, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

// Counts code points, not bytes: with max_chars 1, "éa" keeps the two bytes of "é". A text shorter
// than the limit comes back whole.
std::string first_chars(std::string_view text, std::size_t max_chars) {
    std::string valid = utf8_lossy(text);
    const auto* s = reinterpret_cast<const uint8_t*>(valid.data());
    int32_t len = static_cast<int32_t>(valid.size());
    int32_t i = 0;
    std::size_t count = 0;
    while (i < len && count < max_chars) {
        U8_FWD_1(s, i, len);
        ++count;
    }
    valid.resize(static_cast<std::size_t>(i));
    return valid;
}

}  // namespace zevo::models
