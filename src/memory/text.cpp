/*
 * Trims and lower-cases UTF-8 text through ICU. Trimming returns a view into the caller's buffer,
 * which must outlive the result, while lower-casing builds a new string.
 */
#include "memory/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace zevo::memory {

namespace {
// Expects i < s.size(). Malformed bytes make U8_NEXT give a negative c, so they count as non-space
// and stop the trimming.
bool is_space_at(std::string_view s, std::size_t i, std::size_t& len) {
    UChar32 c;
    int32_t pos = static_cast<int32_t>(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
    len = static_cast<std::size_t>(pos) - i;
    return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}
}  // namespace

std::string_view trim_unicode_whitespace(std::string_view s) {
    std::size_t begin = 0, len = 0;
    while (begin < s.size() && is_space_at(s, begin, len)) begin += len;
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        // The code point must end exactly at end: in 0x20 0x80 the space ends one byte early, so
        // the stray byte stays.
        if (!is_space_at(s, start, len) || start + len != end) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}


std::string unicode_lower(std::string_view s) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace zevo::memory
