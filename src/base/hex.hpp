#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace zevo::base {

using Bytes = std::vector<std::uint8_t>;

// Lower-case hexadecimal.
std::string hex_encode(std::string_view bytes);
std::string hex_encode(const Bytes& bytes);
// Accepts upper and lower case; nullopt on odd length or a non-hex digit.
std::optional<Bytes> hex_decode(std::string_view text);
// The same with the reason of a refusal: "odd number of hex digits" or
// "invalid hex character 'x' at position N" (the character escaped when not printable).
Result<Bytes> hex_decode_checked(std::string_view text);

}  // namespace zevo::base
