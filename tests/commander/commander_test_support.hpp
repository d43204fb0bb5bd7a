#pragma once
// Small helpers shared by the commander tests.
#include <cstddef>
#include <string>
#include <string_view>

namespace zevo::commander::testing {

// The piece n times over (multi-byte pieces make character-versus-byte cases).
inline std::string repeat(std::string_view piece, std::size_t n) {
    std::string s;
    s.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) s += piece;
    return s;
}

}  // namespace zevo::commander::testing
