/*
 * Cuts text into the pieces a tokenizer's split pattern matches, keeping the stretches between
 * matches too, so the pieces joined give the text back. compile builds the Oniguruma regex and,
 * for the Qwen2 pattern, can also fill a class table that turns on a hand-written scanner. split
 * tries that scanner first and uses the regex when it returns nothing, so both paths must cut
 * alike. The pieces are views into the caller's text and must not outlive it.
 */
#include "models/local_model/split_regex.hpp"

#include <oniguruma.h>

#include <mutex>
#include <optional>

namespace zevo::models::local_model {

namespace {
// Oniguruma's set-up is process-wide, so it is done once for all compiled patterns.
std::once_flag onig_once;

// The split pattern of the Qwen2 tokenizers, which gets a hand-written scanner.
constexpr std::string_view QWEN2_PATTERN =
    R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
// Separate bits, so one mask can test several classes; a character with none of them is an "other"
// character in the scanner.
constexpr std::uint8_t LETTER = 1, NUMBER = 2, SPACE = 4;

// One UTF-8 character at i (i moves past it); -1 for an invalid sequence
// (overlong forms, surrogates and values past U+10FFFF included).
std::int32_t decode_utf8(const std::uint8_t* s, std::int32_t& i, std::int32_t len) {
    std::uint32_t b = s[i];
    if (b < 0x80) {
        ++i;
        return static_cast<std::int32_t>(b);
    }
    // n is the number of continuation bytes that follow; a stray continuation byte in first place
    // gives -1.
    int n = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
    if (n < 0 || b > 0xF4 || len - i <= n) return -1;
    // Keeps the payload bits of the first byte. For E2 82 AC, n is 2 and the mask 0x0F leaves 2;
    // the loop then adds six bits twice, giving 0x82 and 0x20AC.
    std::uint32_t cp = b & (0x3F >> n);
    for (int k = 1; k <= n; ++k) {
        std::uint32_t c = s[i + k];
        if ((c & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr std::uint32_t MIN[] = {0, 0x80, 0x800, 0x10000};
    // MIN holds the smallest value that needs n continuation bytes: C0 80 decodes to 0, below
    // 0x80, and is refused as overlong.
    if (cp < MIN[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    i += n + 1;
    return static_cast<std::int32_t>(cp);
}

int property_ctype(const char* name) {
    const auto* p = reinterpret_cast<const OnigUChar*>(name);
    return ONIGENC_PROPERTY_NAME_TO_CTYPE(ONIG_ENCODING_UTF8, const_cast<OnigUChar*>(p),
                                          const_cast<OnigUChar*>(p + std::char_traits<char>::length(name)));
}

std::uint8_t classify(std::uint32_t cp, int letter, int number) {
    std::uint8_t k = 0;
    if (ONIGENC_IS_CODE_CTYPE(ONIG_ENCODING_UTF8, cp, letter)) k |= LETTER;
    if (ONIGENC_IS_CODE_CTYPE(ONIG_ENCODING_UTF8, cp, number)) k |= NUMBER;
    if (ONIGENC_IS_CODE_CTYPE(ONIG_ENCODING_UTF8, cp, ONIGENC_CTYPE_SPACE)) k |= SPACE;
    return k;
}
}  // namespace

Result<std::shared_ptr<SplitRegex>> SplitRegex::compile(std::string_view pattern, bool hand_scanner) {
    std::call_once(onig_once, [] {
        OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
        onig_initialize(encodings, 1);
    });
    std::shared_ptr<SplitRegex> out(new SplitRegex());
    regex_t* reg = nullptr;
    OnigErrorInfo info;
    const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
    int rc = onig_new(&reg, p, p + pattern.size(), ONIG_OPTION_CAPTURE_GROUP, ONIG_ENCODING_UTF8,
                      ONIG_SYNTAX_ONIGURUMA, &info);
    if (rc != ONIG_NORMAL) {
        OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
        onig_error_code_to_str(message, rc, &info);
        return Result<std::shared_ptr<SplitRegex>>::fail(std::string("split pattern: ") +
                                                         reinterpret_cast<const char*>(message));
    }
    out->regex_ = reg;
    // The comparison is exact: a pattern that differs in a single character stays with the regex.
    if (hand_scanner && pattern == QWEN2_PATTERN) {
        // Character classes come from Oniguruma itself, so both paths agree.
        int letter = property_ctype("L"), number = property_ctype("N");
        // If a property name is not known, qwen2_ stays false and the regex does all the work.
        if (letter >= 0 && number >= 0) {
            out->letter_ctype_ = letter;
            out->number_ctype_ = number;
            // One class byte for each code point below 0x10000, so most lookups are a plain index.
            // char_class does not check the table's size, so it must be filled before qwen2_ is
            // set.
            out->bmp_class_.resize(0x10000);
            for (std::uint32_t cp = 0; cp < 0x10000; ++cp) out->bmp_class_[cp] = classify(cp, letter, number);
            out->qwen2_ = true;
        }
    }
    return out;
}

std::uint8_t SplitRegex::char_class(std::uint32_t cp) const {
    return cp < 0x10000 ? bmp_class_[cp] : classify(cp, letter_ctype_, number_ctype_);
}

// Returns the end offset of a match that starts exactly at pos, or 0 for no match, an empty match
// or an error. A real end is past pos, so 0 cannot be mistaken for one.
std::size_t SplitRegex::match_at(std::string_view text, std::size_t pos, void* region) const {
    const auto* start = reinterpret_cast<const OnigUChar*>(text.data());
    int r = onig_match(static_cast<regex_t*>(regex_), start, start + text.size(), start + pos,
                       static_cast<OnigRegion*>(region), ONIG_OPTION_NONE);
    onig_region_clear(static_cast<OnigRegion*>(region));
    return r > 0 ? pos + static_cast<std::size_t>(r) : 0;
}

// The alternatives in order, at each position (every character starts a match):
// 1 contractions (left to Oniguruma, they fold case), 2 an optional
// non-letter non-number (not CR/LF) then letters, 3 one number, 4 an optional
// space, a run of "other" characters and CR/LF, 5 spaces up to the last CR/LF
// of the run, 6 spaces but the last when a non-space follows, 7 spaces.
std::vector<std::string_view> SplitRegex::split_qwen2(std::string_view text) const {
    std::vector<std::string_view> out;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto len = static_cast<int32_t>(text.size());
    OnigRegion* region = nullptr;
    bool bad = false;
    // An invalid sequence sets bad even when met while looking ahead, and that discards the whole
    // scan.
    auto next = [&](int32_t& i) -> int32_t {
        int32_t c = decode_utf8(s, i, len);
        if (c < 0) bad = true;
        return c;
    };
    auto cls = [&](int32_t c) -> std::uint8_t { return c < 0 ? 0 : char_class(static_cast<std::uint32_t>(c)); };
    auto is_other = [&](int32_t c) { return c >= 0 && (cls(c) & (LETTER | NUMBER | SPACE)) == 0; };
    // Takes i by value, so looking ahead does not move the scan. At the end of the text it gives
    // -1 without setting bad, and -1 is neither a letter nor an "other" character.
    auto peek = [&](int32_t i) -> int32_t {
        if (i >= len) return -1;
        return next(i);
    };
    // End of the run of characters from i for which keep(class) holds.
    auto run = [&](int32_t i, auto keep) {
        while (i < len) {
            // Decodes on a copy, so i stays before the first character that is not kept.
            int32_t j = i;
            int32_t c = next(j);
            if (c < 0 || !keep(c)) break;
            i = j;
        }
        return i;
    };
    auto letters = [&](int32_t c) { return (cls(c) & LETTER) != 0; };
    int32_t p = 0;
    while (p < len && !bad) {
        int32_t q = p;
        int32_t c = next(q);
        if (bad) break;
        const std::uint8_t k = cls(c);
        int32_t end;
        // Tested first because contractions are the first alternative. match_at tries the whole
        // pattern, so "'t" comes out as a contraction and "'hello" as a mark followed by letters.
        if (c == '\'') {
            // Made at the first apostrophe and reused, so text without one needs no region.
            if (!region) region = onig_region_new();
            std::size_t e = match_at(text, static_cast<std::size_t>(p), region);
            if (e == 0) {
                bad = true;
                break;
            }
            end = static_cast<int32_t>(e);
        } else if (k & LETTER) {
            end = run(q, letters);
        } else if (c != '\r' && c != '\n' && !(k & NUMBER) && letters(peek(q))) {
            // Here c is the optional leading character, so " world" is one piece with its space.
            end = run(q, letters);
        } else if (k & NUMBER) {
            // Numbers go one character at a time: "2024" gives four pieces.
            end = q;
        } else if (!(k & SPACE) || (c == ' ' && is_other(peek(q)))) {
            // A leading space is not an "other" character itself, so the run starts after it. "
            // !!" and the line breaks right behind it form one piece.
            end = run((k & SPACE) ? q : p, is_other);
            while (end < len && (s[end] == '\r' || s[end] == '\n')) ++end;
        } else {
            // last_break is the start of the last CR or LF in the run, last_start that of its last
            // character. Two spaces, LF, two spaces and "x" split into the spaces with the LF,
            // then one space, then " x": the last space is left for the word.
            int32_t r = p, last_break = -1, last_start = p;
            while (r < len) {
                int32_t r2 = r;
                int32_t d = next(r2);
                if (d < 0 || !(cls(d) & SPACE)) break;
                if (d == '\r' || d == '\n') last_break = r;
                last_start = r;
                r = r2;
            }
            if (last_break >= 0)
                end = last_break + 1;
            else if (r == len || last_start == p)
                end = r;
            else
                end = last_start;
        }
        out.push_back(text.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(end - p)));
        p = end;
    }
    if (region) onig_region_free(region, 1);
    // Valid, non-empty text gives at least one piece, so split can read an empty result as
    // failure.
    if (bad) return {};
    return out;
}

SplitRegex::~SplitRegex() {
    if (regex_) onig_free(static_cast<regex_t*>(regex_));
}

std::vector<std::string_view> SplitRegex::split(std::string_view text) const {
    // Empty text is kept from the scanner, whose empty result would look like a failure.
    if (qwen2_ && !text.empty()) {
        auto fast = split_qwen2(text);
        if (!fast.empty()) return fast;  // empty: invalid UTF-8, left to Oniguruma
    }
    std::vector<std::string_view> out;
    auto* reg = static_cast<regex_t*>(regex_);
    const auto* start = reinterpret_cast<const OnigUChar*>(text.data());
    const auto* end = start + text.size();
    OnigRegion* region = onig_region_new();
    std::size_t pos = 0;
    while (pos < text.size()) {
        // The search begins at pos, but start still marks the beginning of the text, so positions
        // in region count from there.
        int r = onig_search(reg, start, end, start + pos, end, region, ONIG_OPTION_NONE);
        if (r < 0) break;
        auto mbeg = static_cast<std::size_t>(region->beg[0]);
        auto mend = static_cast<std::size_t>(region->end[0]);
        // Text that no alternative matched becomes a piece of its own and is not lost.
        if (mbeg > pos) out.push_back(text.substr(pos, mbeg - pos));
        if (mend == mbeg) {  // an empty match: step over one character
            std::size_t step = static_cast<std::size_t>(ONIGENC_MBC_ENC_LEN(ONIG_ENCODING_UTF8, start + mbeg));
            if (step == 0) step = 1;
            out.push_back(text.substr(mbeg, std::min(step, text.size() - mbeg)));
            pos = mbeg + step;
        } else {
            out.push_back(text.substr(mbeg, mend - mbeg));
            pos = mend;
        }
        onig_region_clear(region);
    }
    // When the search finds nothing more, or fails, the rest is kept as one piece.
    if (pos < text.size()) out.push_back(text.substr(pos));
    onig_region_free(region, 1);
    return out;
}

}  // namespace zevo::models::local_model
