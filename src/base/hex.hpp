#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zevo::base {

using Bytes = std::vector<std::uint8_t>;

// Lower-case hexadecimal.
std::string hex_encode(std::string_view bytes);
std::string hex_encode(const Bytes& bytes);
// Accepts upper and lower case; nullopt on odd length or a non-hex digit.
std::optional<Bytes> hex_decode(std::string_view text);

}  // namespace zevo::base
