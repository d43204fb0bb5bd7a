#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace zevo::base {

// Standard alphabet with padding (RFC 4648 section 4).
std::string base64_encode(std::string_view bytes);
// Strict: padding required, no whitespace; nullopt on bad input.
std::optional<std::string> base64_decode(std::string_view text);
// URL-safe alphabet without padding (RFC 4648 section 5).
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace zevo::base
