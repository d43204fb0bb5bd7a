#pragma once
// libsodium must be initialised once per process before its first use.
#include <cstddef>
#include <cstdint>
#include <span>

namespace zevo::crypto {

void ensure_sodium();
// Fills `out` from the operating system's random source.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace zevo::crypto
