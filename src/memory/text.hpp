#pragma once
// Small text helpers of the memory store.
#include "base/utf8.hpp"
#include <string>
#include <string_view>

namespace zevo::memory {

// Removes leading and trailing white space (the Unicode White_Space characters).
std::string_view trim_unicode_whitespace(std::string_view s);
using base::is_valid_utf8;
using base::utf8_lossy;
// Full Unicode lower-casing (locale-independent).
std::string unicode_lower(std::string_view s);

}  // namespace zevo::memory
