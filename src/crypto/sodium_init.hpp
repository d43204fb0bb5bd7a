#pragma once
// libsodium must be initialised once per process before its first use.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zevo::crypto {

void ensure_sodium();
// Fills `out` from the operating system's random source.
void random_bytes(std::span<std::uint8_t> out);
// A random version-4 UUID, hyphenated lower-case (36 characters).
std::string random_uuid_v4();

}  // namespace zevo::crypto
