#include "crypto/sodium_init.hpp"

#include <sodium.h>

#include "base/hex.hpp"

namespace zevo::crypto {

void ensure_sodium() {
    // sodium_init is safe to call from several threads; the static makes it run once.
    static const int ready = sodium_init();
    (void)ready;
}

void random_bytes(std::span<std::uint8_t> out) {
    ensure_sodium();
    if (!out.empty()) randombytes_buf(out.data(), out.size());
}

std::string random_uuid_v4() {
    std::uint8_t b[16];
    random_bytes(b);
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    const std::string hex = base::hex_encode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

}  // namespace zevo::crypto
