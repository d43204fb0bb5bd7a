#pragma once
// Unicode text helpers of the model modules (ICU).
#include "base/utf8.hpp"
#include <cstddef>
#include <string>
#include <string_view>

namespace zevo::models {

// Unicode default lower-casing (root locale, full mappings: "İ" → "i̇").
std::string lower_unicode(std::string_view text);
// Leading and trailing White_Space characters removed.
std::string trim_unicode(std::string_view text);
// The first max_chars characters of a UTF-8 text (invalid bytes replaced by U+FFFD first).
std::string first_chars(std::string_view text, std::size_t max_chars);
using base::utf8_lossy;

}  // namespace zevo::models
