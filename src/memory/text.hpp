#pragma once
// Small text helpers of the memory store.
#include <string>
#include <string_view>

namespace zevo::memory {

// Removes leading and trailing white space (the Unicode White_Space characters).
std::string_view trim_unicode_whitespace(std::string_view s);
// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view s);
// The bytes as text, each ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);
// Full Unicode lower-casing (locale-independent).
std::string unicode_lower(std::string_view s);

}  // namespace zevo::memory
