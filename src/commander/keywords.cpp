/*
 * Sorts messages by looking for fixed phrases in them. The whole-message tests make one
 * lower-cased copy and try their lists against it, while detect_lang_switch expects input that is
 * already lower-cased, and word_in and Haystack compare the bytes as given. A Haystack is built
 * once per text and then asked for many entries.
 */
#include "commander/keywords.hpp"

#include <unicode/utf8.h>

#include <cstdint>

#include "models/orchestra.hpp"
#include "models/text.hpp"
#include "web/text.hpp"

namespace zevo::commander {

namespace {

// Overlapping entries each score, so "webseite" adds two German hits, one for itself and one for
// "seite".
template <std::size_t N>
int count_contained(std::string_view text, const std::array<std::string_view, N>& entries) {
    int n = 0;
    for (auto e : entries) n += text.find(e) != std::string_view::npos ? 1 : 0;
    return n;
}

// Counts the bytes that are not UTF-8 continuation bytes and stops at limit + 1, so a long text is
// not read to its end.
std::size_t scalar_count_above(std::string_view text, std::size_t limit) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80 && ++n > limit) break;
    return n;
}

}  // namespace

Haystack::Haystack(std::string_view text) : text_(text) {
    if (text.size() < 256) return;
    filtered_ = true;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const std::size_t s = slot(static_cast<unsigned char>(text[i - 1]), static_cast<unsigned char>(text[i]));
        // The pair "ko" gives (107 * 131 + 111) & 4095 = 1840, which is bit 48 of word 28.
        pairs_[s / 64] |= std::uint64_t{1} << (s % 64);
    }
}

bool Haystack::contains(std::string_view needle) const {
    if (filtered_ && needle.size() >= 2) {
        const auto* n = reinterpret_cast<const unsigned char*>(needle.data());
        // Different pairs can share a slot, so a set bit proves nothing and the search below still
        // decides; a clear bit proves the needle absent.
        if (!has_pair(n[0], n[1]) || !has_pair(n[needle.size() - 2], n[needle.size() - 1])) return false;
    }
    return text_.find(needle) != std::string_view::npos;
}

std::string_view detect_lang(std::string_view text) {
    const std::string t = models::lower_unicode(text);
    const int g = count_contained(t, LANG_DE_WORDS);
    const int tr = count_contained(t, LANG_TR_WORDS);
    if (g > tr) return "de";
    return tr > 0 ? "tr" : "en";
}

bool is_code_task(std::string_view text) { return models::is_code_task_lower(models::lower_unicode(text)); }

bool music_intent(std::string_view text) { return contains_any(models::lower_unicode(text), MUSIC_PHRASES); }

std::optional<std::string_view> detect_lang_switch(std::string_view lower) {
    if (!contains_any(lower, LANG_SWITCH_PHRASES)) return std::nullopt;
    // When a message names two languages, the group order decides, not their position in the text.
    for (const auto& group : LANGUAGE_GROUPS)
        if (contains_any(lower, group.entries)) return group.display_name;
    return std::nullopt;
}

bool classify_task_heavy(std::string_view text) {
    const std::string t = models::lower_unicode(text);
    if (contains_any(t, HEAVY_WORDS)) return true;
    // Characters, not bytes: a valid UTF-8 text has one lead byte per scalar value.
    if (scalar_count_above(models::utf8_lossy(text), 200) > 200) return true;
    int marks = 0;
    for (char c : text)
        if ((c == '?' || c == '\n') && ++marks >= 3) return true;
    return models::is_code_task_lower(t);
}

bool word_in(std::string_view text, std::string_view word) {
    if (word.empty()) return false;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto len = static_cast<std::int32_t>(text.size());
    std::int32_t first_len = 0;
    {
        UChar32 c;
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(word.data()), first_len, static_cast<std::int32_t>(word.size()), c);
        (void)c;
    }
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t at = text.find(word, start);
        if (at == std::string_view::npos) return false;
        bool before_ok = true, after_ok = true;
        if (at > 0) {
            std::int32_t i = static_cast<std::int32_t>(at);
            UChar32 c;
            U8_PREV(s, 0, i, c);
            before_ok = !web::is_alphanumeric(c);
        }
        const std::size_t end = at + word.size();
        if (end < text.size()) {
            std::int32_t i = static_cast<std::int32_t>(end);
            UChar32 c;
            U8_NEXT(s, i, len, c);
            after_ok = !web::is_alphanumeric(c);
        }
        if (before_ok && after_ok) return true;
        // Stepping over one whole character keeps start on a character boundary and still finds
        // overlapping occurrences: "kod" in "kodlar kod" is rejected at 0 because "l" follows,
        // then accepted at 7.
        start = at + static_cast<std::size_t>(first_len);
    }
    return false;
}

}  // namespace zevo::commander
