#include "memory/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace zevo::memory {

namespace {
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
        if (!is_space_at(s, start, len) || start + len != end) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string lossy_utf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const std::uint8_t c = bytes[i];
        std::size_t len = 0;
        std::uint32_t min = 0;
        if (c < 0x80) len = 1;
        else if ((c & 0xE0) == 0xC0) len = 2, min = 0x80;
        else if ((c & 0xF0) == 0xE0) len = 3, min = 0x800;
        else if ((c & 0xF8) == 0xF0) len = 4, min = 0x10000;
        bool valid = len > 0 && i + len <= n;
        std::uint32_t cp = len == 1 ? c : (len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07);
        std::size_t taken = 1;
        if (len > 1) {
            for (std::size_t k = 1; k < len; ++k) {
                if (i + k >= n || (bytes[i + k] & 0xC0) != 0x80) {
                    valid = false;
                    taken = k;
                    break;
                }
                cp = (cp << 6) | (bytes[i + k] & 0x3F);
            }
            if (valid && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
        }
        if (valid) {
            out.append(reinterpret_cast<const char*>(&bytes[i]), len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            i += taken;
        }
    }
    return out;
}


bool is_valid_utf8(std::string_view s) { return lossy_utf8(s) == s; }

std::string unicode_lower(std::string_view s) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace zevo::memory
