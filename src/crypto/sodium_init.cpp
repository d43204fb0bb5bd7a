#include "crypto/sodium_init.hpp"

#include <sodium.h>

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

}  // namespace zevo::crypto
