/*
 * Provides the Unicode-aware text helpers for the web code: case mapping, trimming, splitting,
 * counting, cutting, charset decoding and URL encoding. Most of them rest on for_each_code_point,
 * which decodes UTF-8 and reports byte offsets, so results are cut from the original bytes and
 * never split a character. Ill-formed bytes arrive as a negative code point, which counts as
 * neither white space nor a letter or number. The functions share no mutable state.
 */
#include "web/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>

namespace zevo::web {
namespace {

// `start` and `end` are byte offsets into the walked text, with `end` one past the last byte, so
// `end - start` is the encoded length.
struct CodePoint {
    UChar32 c;
    std::size_t start;
    std::size_t end;
};

// Walks the text one code point at a time; ill-formed bytes come back as c < 0.
template <class F>
void for_each_code_point(std::string_view s, F&& f) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    int32_t len = static_cast<int32_t>(s.size());
    int32_t i = 0;
    while (i < len) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(p, i, len, c);
        // The callback returns false to stop early. U8_NEXT moves `i` forward by at least one byte
        // even on ill-formed input, so the loop always ends.
        if (!f(CodePoint{c, static_cast<std::size_t>(start), static_cast<std::size_t>(i)})) return;
    }
}

bool is_white(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// Wider than the decimal digits: letter numbers such as "Ⅷ" and others such as "½" count too.
// is_alphanumeric rules out negative values before calling this.
bool is_numeric(UChar32 c) {
    auto t = u_charType(c);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

}  // namespace

bool is_alphabetic(int32_t c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_ALPHABETIC); }
bool is_alphanumeric(int32_t c) { return c >= 0 && (is_alphabetic(c) || is_numeric(c)); }

// `keep` is also asked about ill-formed sequences, with a negative value; if it accepts them,
// their raw bytes are copied unchanged.
std::string keep_code_points(std::string_view utf8, bool (*keep)(int32_t code_point)) {
    std::string out;
    out.reserve(utf8.size());
    for_each_code_point(utf8, [&](const CodePoint& cp) {
        if (keep(cp.c)) out.append(utf8.substr(cp.start, cp.end - cp.start));
        return true;
    });
    return out;
}

namespace {

std::vector<std::string> split_by(std::string_view s, const std::function<bool(UChar32)>& keep) {
    std::vector<std::string> out;
    // npos means no word is open. Runs of separators therefore produce no empty words: "a, b"
    // gives "a" and "b".
    std::size_t word_start = std::string_view::npos;
    for_each_code_point(s, [&](const CodePoint& cp) {
        if (keep(cp.c)) {
            if (word_start == std::string_view::npos) word_start = cp.start;
        } else if (word_start != std::string_view::npos) {
            out.emplace_back(s.substr(word_start, cp.start - word_start));
            word_start = std::string_view::npos;
        }
        return true;
    });
    // A word that reaches the end of the text has no separator to close it.
    if (word_start != std::string_view::npos) out.emplace_back(s.substr(word_start));
    return out;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    // The cast matters because std::tolower is undefined for negative char values, which bytes
    // from 0x80 up can be.
    for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

}  // namespace

// The root locale keeps the result independent of the machine's language. "I" becomes "i", where
// Turkish rules would give a dotless "ı".
std::string to_lower(std::string_view utf8) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Also uses the root locale, so "i" becomes a plain "I". The result can be longer than the input,
// as "ß" becomes "SS".
std::string to_upper(std::string_view utf8) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string trim(std::string_view utf8) {
    // `first` equal to the size means that nothing visible has been seen yet. For "  ab " the walk
    // ends with first 2 and last 4, so two bytes are returned.
    std::size_t first = utf8.size(), last = 0;
    for_each_code_point(utf8, [&](const CodePoint& cp) {
        if (!is_white(cp.c)) {
            if (first == utf8.size()) first = cp.start;
            last = cp.end;
        }
        return true;
    });
    if (first == utf8.size()) return {};
    return std::string(utf8.substr(first, last - first));
}

// The views point into the caller's buffer and are valid only as long as it is. Use
// split_whitespace when the words must outlive the text.
std::vector<std::string_view> split_whitespace_views(std::string_view utf8) {
    std::vector<std::string_view> out;
    const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto len = static_cast<int32_t>(utf8.size());
    int32_t i = 0, word_start = -1;
    while (i < len) {
        const int32_t start = i;
        bool white;
        // Plain ASCII is classified without decoding or an ICU lookup; only bytes from 0x80 up
        // take the slower path.
        if (p[i] < 0x80) {  // ASCII: tab to carriage return and the blank
            white = p[i] == ' ' || (p[i] >= 0x09 && p[i] <= 0x0D);
            ++i;
        } else {
            UChar32 c;
            U8_NEXT(p, i, len, c);
            white = is_white(c);
        }
        if (!white) {
            if (word_start < 0) word_start = start;
        } else if (word_start >= 0) {
            out.push_back(utf8.substr(static_cast<std::size_t>(word_start), static_cast<std::size_t>(start - word_start)));
            word_start = -1;
        }
    }
    if (word_start >= 0) out.push_back(utf8.substr(static_cast<std::size_t>(word_start)));
    return out;
}

std::vector<std::string> split_whitespace(std::string_view utf8) {
    const auto views = split_whitespace_views(utf8);
    return std::vector<std::string>(views.begin(), views.end());
}

std::string collapse_whitespace(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    bool pending_blank = false;
    for_each_code_point(utf8, [&](const CodePoint& cp) {
        // ASCII fast path; everything else asks ICU.
        bool white = cp.c >= 0 && (cp.c < 0x80 ? (cp.c == ' ' || (cp.c >= 0x09 && cp.c <= 0x0D)) : is_white(cp.c));
        if (white) {
            // A blank is only noted here and written before the next visible character. Leading
            // white space is dropped because `out` is still empty, and trailing white space
            // because nothing follows it: " a \t b " becomes "a b".
            pending_blank = !out.empty();
        } else {
            if (pending_blank) out += ' ';
            pending_blank = false;
            out.append(utf8.substr(cp.start, cp.end - cp.start));
        }
        return true;
    });
    return out;
}

// Digits belong to words here, so "R2D2" stays whole.
std::vector<std::string> split_words_alphanumeric(std::string_view utf8) {
    return split_by(utf8, is_alphanumeric);
}

// Digits separate words here, so "R2D2" gives "R" and "D".
std::vector<std::string> split_words_alphabetic(std::string_view utf8) {
    return split_by(utf8, is_alphabetic);
}

// Only the two ends are trimmed; what lies between the first and last letter or number stays, so
// "(don't!)" becomes "don't".
std::string trim_non_alphanumeric(std::string_view utf8) {
    std::size_t first = utf8.size(), last = 0;
    for_each_code_point(utf8, [&](const CodePoint& cp) {
        if (is_alphanumeric(cp.c)) {
            if (first == utf8.size()) first = cp.start;
            last = cp.end;
        }
        return true;
    });
    if (first == utf8.size()) return {};
    return std::string(utf8.substr(first, last - first));
}

std::size_t char_count(std::string_view utf8) {
    std::size_t n = 0;
    for_each_code_point(utf8, [&](const CodePoint&) {
        ++n;
        return true;
    });
    return n;
}

std::string first_chars(std::string_view utf8, std::size_t n) {
    std::size_t end = 0, seen = 0;
    for_each_code_point(utf8, [&](const CodePoint& cp) {
        // Tested before counting, so n = 0 gives an empty string. For "çay" and n = 2 the cut
        // falls after "ça", which is three bytes; a shorter text comes back whole.
        if (seen == n) return false;
        ++seen;
        end = cp.end;
        return true;
    });
    return std::string(utf8.substr(0, end));
}

std::string_view cut_utf8(std::string_view utf8, std::size_t max_bytes) {
    if (utf8.size() <= max_bytes) return utf8;
    // The early return guarantees that `max_bytes` is a valid index. For "aç" (three bytes) and a
    // limit of 2, byte 2 is a continuation byte, so the cut moves back to 1 and leaves "a".
    std::size_t end = max_bytes;
    // Step back over continuation bytes so the cut never splits a character.
    while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
    return utf8.substr(0, end);
}

// A missing, unknown or failing charset falls back to utf8_lossy, so the caller always gets text
// and never an error. A header ending in charset="ISO-8859-9" selects the converter "iso-8859-9".
std::string decode_body(std::string_view body, std::string_view content_type) {
    std::string charset;
    std::string lowered = lower_ascii(content_type);
    auto pos = lowered.find("charset=");
    if (pos != std::string::npos) {
        std::size_t start = pos + 8;
        std::size_t end = start;
        while (end < lowered.size() && lowered[end] != ';' && lowered[end] != ' ' && lowered[end] != '\t') ++end;
        charset = lowered.substr(start, end - start);
        // Needs two characters, so that dropping the first and last cannot make the length wrap
        // below zero.
        if (charset.size() >= 2 && (charset.front() == '"' || charset.front() == '\'')) charset = charset.substr(1, charset.size() - 2);
    }
    if (charset.empty() || charset == "utf-8" || charset == "utf8") return utf8_lossy(body);
    UErrorCode status = U_ZERO_ERROR;
    UConverter* conv = ucnv_open(charset.c_str(), &status);
    if (U_FAILURE(status) || conv == nullptr) return utf8_lossy(body);
    // ICU's default substitution for a to-Unicode converter is U+FFFD.
    icu::UnicodeString u(body.data(), static_cast<int32_t>(body.size()), conv, status);
    // Closed before the status is checked, so the converter is released on both paths.
    ucnv_close(conv);
    if (U_FAILURE(status)) return utf8_lossy(body);
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string percent_encode_all(std::string_view text, bool space_as_plus) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // Works on bytes, so "ç" becomes "%C3%A7". They are read as unsigned because isalnum and the
    // table index below both need non-negative values. Three output bytes per input byte is the
    // worst case reserved above.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ' && space_as_plus) {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string status_line(long status) {
    static const std::pair<long, const char*> phrases[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
        {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
        {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
        {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
        {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
        {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
        {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
        {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
        {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
        {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
        {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"},
        {423, "Locked"}, {424, "Failed Dependency"}, {426, "Upgrade Required"},
        {428, "Precondition Required"}, {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
        {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    std::string code = std::to_string(status);
    for (const auto& [c, phrase] : phrases)
        if (c == status) return code + " " + phrase;
    // A code not in the table still gives a usable line: 299 becomes "299 <unknown status code>".
    return code + " <unknown status code>";
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // An empty pattern would match at every position without moving forward, and the loop would
    // never end.
    if (from.empty()) return text;
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        auto hit = text.find(from, pos);
        if (hit == std::string::npos) break;
        out.append(text, pos, hit - pos);
        out.append(to);
        // Continues after the match in the source text, so inserted text is never searched again:
        // replacing "aa" by "b" in "aaa" gives "ba".
        pos = hit + from.size();
    }
    out.append(text, pos, std::string::npos);
    return out;
}

}  // namespace zevo::web
