#pragma once
// UTF-8 checks shared by every module that takes text from outside.
#include <cstddef>
#include <string>
#include <string_view>

namespace zevo::base {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The length (1 to 4) of the well-formed UTF-8 sequence that starts at
// bytes[at], or 0 when the bytes there are not one.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at);

// The bytes as UTF-8 text: each maximal ill-formed subpart becomes one U+FFFD,
// the way browsers and most languages' lossy decoders do it.
std::string utf8_lossy(std::string_view bytes);

}  // namespace zevo::base
